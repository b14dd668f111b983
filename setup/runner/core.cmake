# The runner's portable pieces (command line, checks, service command line, configuration
# text), built for Windows into the runner and natively for the unit tests.
#
# It shares only the executable's error type and UTF-16 helpers (brindlecove_setup_base): the
# rest of the setup core would pull the installer libraries into a program with no use for them.
if(NOT TARGET brindlecove_runner_core)
  add_library(brindlecove_runner_core STATIC
    ${CMAKE_CURRENT_LIST_DIR}/src/agent_config.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/command_line.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/service_command.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/validation.cpp)
  target_include_directories(brindlecove_runner_core PUBLIC ${CMAKE_CURRENT_LIST_DIR}/src)
  target_link_libraries(brindlecove_runner_core
    PUBLIC brindlecove_setup_base brindlecove_third_party
    PRIVATE brindlecove_warnings)
endif()
