# Runs one scenario script through the runner and compares its output with the expected one.
#   cmake -DRUNNER=... -DSCRIPT=x.txt -DEXPECTED=x.expected -DACTUAL=x.actual -P CompareScenario.cmake
# With the environment variable SORVANE_UPDATE_SCENARIOS=1 the expected file is rewritten from the
# actual output instead (review the difference before keeping it).
foreach(var RUNNER SCRIPT EXPECTED ACTUAL)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "CompareScenario.cmake needs -D${var}=...")
  endif()
endforeach()

execute_process(COMMAND "${RUNNER}"
  INPUT_FILE "${SCRIPT}"
  OUTPUT_VARIABLE actual
  ERROR_VARIABLE errors
  RESULT_VARIABLE status)
file(WRITE "${ACTUAL}" "${actual}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "sorvane-scenario exited with ${status} on ${SCRIPT}:\n${errors}")
endif()

if("$ENV{SORVANE_UPDATE_SCENARIOS}" STREQUAL "1")
  file(WRITE "${EXPECTED}" "${actual}")
  message(STATUS "updated ${EXPECTED}")
  return()
endif()

file(READ "${EXPECTED}" expected)
if(NOT actual STREQUAL expected)
  find_program(DIFF diff)
  if(DIFF)
    execute_process(COMMAND "${DIFF}" -u "${EXPECTED}" "${ACTUAL}" OUTPUT_VARIABLE difference)
  else()
    set(difference "(diff not found; actual output in ${ACTUAL})")
  endif()
  message(FATAL_ERROR "scenario output differs from ${EXPECTED}:\n${difference}")
endif()
