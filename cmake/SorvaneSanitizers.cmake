# -DSORVANE_ASAN=ON / -DSORVANE_UBSAN=ON / -DSORVANE_TSAN=ON instrument every target of the build.
# ThreadSanitizer cannot be combined with AddressSanitizer; scripts/tsan builds and runs it.
if(SORVANE_TSAN AND SORVANE_ASAN)
  message(FATAL_ERROR "SORVANE_TSAN and SORVANE_ASAN cannot be used together")
endif()
set(_sorvane_sanitizers "")
if(SORVANE_ASAN)
  list(APPEND _sorvane_sanitizers address)
endif()
if(SORVANE_TSAN)
  list(APPEND _sorvane_sanitizers thread)
endif()
if(SORVANE_UBSAN)
  list(APPEND _sorvane_sanitizers undefined)
endif()
if(_sorvane_sanitizers)
  list(JOIN _sorvane_sanitizers "," _sorvane_sanitizer_list)
  add_compile_options(-fsanitize=${_sorvane_sanitizer_list} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=${_sorvane_sanitizer_list})
endif()

# What every GoogleTest test of an instrumented build runs with (CTest's ENVIRONMENT_MODIFICATION,
# set by sorvane_add_test): LeakSanitizer's suppressions of system libraries (scripts/lsan.supp)
# and UndefinedBehaviorSanitizer reports with their stack. Options already in the environment
# come after these, so they win.
set(SORVANE_SANITIZER_TEST_ENVIRONMENT "")
if(SORVANE_ASAN)
  list(APPEND SORVANE_SANITIZER_TEST_ENVIRONMENT
    "LSAN_OPTIONS=string_prepend:suppressions=${PROJECT_SOURCE_DIR}/scripts/lsan.supp:")
endif()
if(SORVANE_UBSAN)
  list(APPEND SORVANE_SANITIZER_TEST_ENVIRONMENT "UBSAN_OPTIONS=string_prepend:print_stacktrace=1:")
endif()
