# Runs brindlecove-url over a few lines and compares what it prints.
# cmake -DTOOL=<brindlecove-url> -DWORK=<dir> -P tool_test.cmake
string(CONCAT inputs
  "https://EXAMPLE.com/a/../b\n"
  "http://bücher.example/\n"
  "not a url\n"
  "http://[0:0::1]:80/\n"
  "\n")
string(CONCAT expected
  "https://example.com/b\n"
  "http://xn--bcher-kva.example/\n"
  "failure\n"
  "http://[::1]/\n"
  "failure\n")
file(MAKE_DIRECTORY "${WORK}")
file(WRITE "${WORK}/inputs.txt" "${inputs}")
execute_process(COMMAND "${TOOL}" INPUT_FILE "${WORK}/inputs.txt" OUTPUT_VARIABLE output RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "brindlecove-url exited with ${result}")
endif()
if(NOT output STREQUAL expected)
  message(FATAL_ERROR "brindlecove-url printed:\n${output}\nexpected:\n${expected}")
endif()

execute_process(COMMAND "${TOOL}" --base "https://h/a/b" INPUT_FILE "${WORK}/inputs.txt"
  OUTPUT_VARIABLE output RESULT_VARIABLE result)
string(REGEX MATCH "^[^\n]*\n[^\n]*\n[^\n]*" first_three "${output}")
if(NOT first_three STREQUAL "https://example.com/b\nhttp://xn--bcher-kva.example/\nhttps://h/a/not%20a%20url")
  message(FATAL_ERROR "with --base, brindlecove-url printed:\n${output}")
endif()
