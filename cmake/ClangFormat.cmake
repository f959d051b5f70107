# Run by the `format` and `format-check` targets and by scripts/format-check (cmake -P, no
# configured build needed): clang-format over the tree's own C++ sources.
#
#   cmake -DMODE=check -P cmake/ClangFormat.cmake   lists the files .clang-format would change;
#                                                   fails when there is one
#   cmake -DMODE=fix -P cmake/ClangFormat.cmake     rewrites them in place
#
# CLANG_FORMAT names the program; by default clang-format-14 (Debian 12's, the version the tree
# is formatted with), else clang-format. The files are asked of git each time, so a new file
# counts without configuring again: the tracked ones and the untracked ones git does not ignore,
# under src/ tests/ bench/ fuzz/ tools/. Generated code (the Wayland protocol headers) is written
# into the build folder and never listed; a third-party folder would be left out here.
if(NOT MODE MATCHES "^(check|fix)$")
  message(FATAL_ERROR "ClangFormat.cmake: MODE must be check or fix, not '${MODE}'")
endif()
get_filename_component(root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)

if(NOT CLANG_FORMAT)
  find_program(CLANG_FORMAT NAMES clang-format-14 clang-format)
  if(NOT CLANG_FORMAT)
    message(FATAL_ERROR "clang-format not found (scripts/install-deps installs clang-format-14)")
  endif()
endif()
execute_process(COMMAND "${CLANG_FORMAT}" --version OUTPUT_VARIABLE version OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT version MATCHES "version 14\\.")
  message(WARNING "${CLANG_FORMAT} is not clang-format 14 (${version}): it may format some lines "
                  "differently from the tree's own")
endif()

find_program(GIT NAMES git)
if(NOT GIT)
  message(FATAL_ERROR "git not found: the list of sources comes from git ls-files")
endif()
execute_process(
  COMMAND "${GIT}" ls-files --cached --others --exclude-standard -- src tests bench fuzz tools
  WORKING_DIRECTORY "${root}"
  OUTPUT_VARIABLE listed
  RESULT_VARIABLE status
  ERROR_VARIABLE error)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "git ls-files failed in ${root} (not a git checkout?): ${error}")
endif()
string(REPLACE "\n" ";" listed "${listed}")
set(files)
foreach(file IN LISTS listed)
  if(file MATCHES "\\.(c|cc|cpp|cxx|h|hh|hpp)$"
     AND NOT file MATCHES "(^|/)(third_party|thirdparty|vendor|external)/"
     AND NOT file MATCHES "-protocol\\.[ch]$"
     AND EXISTS "${root}/${file}")
    list(APPEND files "${file}")
  endif()
endforeach()
list(REMOVE_DUPLICATES files)
list(LENGTH files count)

if(MODE STREQUAL "fix")
  execute_process(COMMAND "${CLANG_FORMAT}" -i --style=file ${files}
    WORKING_DIRECTORY "${root}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "clang-format failed")
  endif()
  message(STATUS "format: ${count} files formatted with ${CLANG_FORMAT}")
  return()
endif()

execute_process(COMMAND "${CLANG_FORMAT}" --dry-run --Werror --style=file ${files}
  WORKING_DIRECTORY "${root}" RESULT_VARIABLE status ERROR_VARIABLE report)
if(status EQUAL 0)
  message(STATUS "format-check: ${count} files as .clang-format wants them")
  return()
endif()
# The report quotes every line that would change; the names of the files are what helps.
string(REGEX MATCHALL "[^\n]+:[0-9]+:[0-9]+: error: code should be clang-formatted" violations "${report}")
set(differing)
foreach(violation IN LISTS violations)
  string(REGEX REPLACE ":[0-9]+:[0-9]+: error: .*" "" file "${violation}")
  list(APPEND differing "${file}")
endforeach()
list(REMOVE_DUPLICATES differing)
list(LENGTH differing bad)
if(bad EQUAL 0)
  message(FATAL_ERROR "format-check: clang-format failed:\n${report}")
endif()
list(JOIN differing "\n  " shown)
message(NOTICE "format-check: these files differ from .clang-format:\n  ${shown}\n"
               "`cmake --build BUILD --target format` or `scripts/format-check --fix` rewrites them.")
message(FATAL_ERROR "format-check: ${bad} of ${count} files differ")
