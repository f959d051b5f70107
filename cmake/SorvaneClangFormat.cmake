# `format` rewrites the tree's C++ sources with clang-format and the tree's .clang-format;
# `format-check` fails when one of them would change (what CI runs). Both run ClangFormat.cmake,
# which scripts/format-check also runs without a configured build.
find_program(SORVANE_CLANG_FORMAT NAMES clang-format-14 clang-format)
if(SORVANE_CLANG_FORMAT)
  foreach(mode fix check)
    if(mode STREQUAL "fix")
      set(target format)
    else()
      set(target format-check)
    endif()
    add_custom_target(${target}
      COMMAND "${CMAKE_COMMAND}" "-DMODE=${mode}" "-DCLANG_FORMAT=${SORVANE_CLANG_FORMAT}"
              -P "${CMAKE_CURRENT_LIST_DIR}/ClangFormat.cmake"
      WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
      USES_TERMINAL
      VERBATIM)
  endforeach()
else()
  message(STATUS "clang-format not found: no format and format-check targets")
endif()
