# The runner's portable pieces (command line, checks, service command line, configuration
# text), built for Windows into the runner and natively for the unit tests.
#
# Besides the executable's error type and UTF-16 helpers (brindlecove_setup_base) it takes only
# the agent listener URL rule with the URL parser under it (brindlecove_agent_url): the runner is
# handed the profile's URL and must decide as the profile did. The rest of the setup core and
# of the installer libraries has no use here.
if(NOT TARGET brindlecove_runner_core)
  add_library(brindlecove_runner_core STATIC
    ${CMAKE_CURRENT_LIST_DIR}/src/agent_config.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/command_line.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/service_command.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/validation.cpp)
  target_include_directories(brindlecove_runner_core PUBLIC ${CMAKE_CURRENT_LIST_DIR}/src)
  target_link_libraries(brindlecove_runner_core
    PUBLIC brindlecove_setup_base brindlecove_third_party
    PRIVATE brindlecove_agent_url brindlecove_warnings)
endif()
