# -DSORVANE_FUZZ=ON builds the fuzzers of fuzz/ with clang's libFuzzer. Every target is compiled
# with coverage feedback, AddressSanitizer and UndefinedBehaviorSanitizer (any finding is fatal);
# only the fuzzers themselves link libFuzzer's main (fuzz/CMakeLists.txt). scripts/fuzz sets it up.
if(SORVANE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "SORVANE_FUZZ needs clang: configure with -DCMAKE_CXX_COMPILER=clang++")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
