# Runs a validator on one file: cmake -DVALIDATOR=<command;args> -DFILE=<file> -P validate.cmake
# Passes only when the validator succeeds and reports no error or warning.
execute_process(COMMAND ${VALIDATOR} "${FILE}" RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
message("${output}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${VALIDATOR} failed (${status}) on ${FILE}")
endif()
string(TOLOWER "${output}" lowered)
if(lowered MATCHES "error|warning")
  message(FATAL_ERROR "${VALIDATOR} reported problems in ${FILE}")
endif()
