# Warnings every Sorvane target is built with (its C++; the only C is generated protocol code).
add_library(sorvane_warnings INTERFACE)
set(sorvane_warning_flags
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
  -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough -Werror=switch
  -Werror=return-type)
if(SORVANE_WERROR)
  list(APPEND sorvane_warning_flags -Werror)
endif()
target_compile_options(sorvane_warnings INTERFACE "$<$<COMPILE_LANGUAGE:CXX>:${sorvane_warning_flags}>")
