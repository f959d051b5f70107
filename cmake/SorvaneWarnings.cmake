# Warnings every Sorvane target is built with.
add_library(sorvane_warnings INTERFACE)
target_compile_options(sorvane_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
  -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough -Werror=switch
  -Werror=return-type)
if(SORVANE_WERROR)
  target_compile_options(sorvane_warnings INTERFACE -Werror)
endif()
