# The runner's portable pieces (command line, checks, service command line, configuration
# text), built for Windows into the runner and natively for the unit tests.
#
# The runner shares the executable's error type and UTF-16 helpers by compiling those few
# sources itself: linking the whole setup core would pull the installer libraries into a
# program that has no use for them.
if(NOT TARGET brindlecove_runner_core)
  set(_setup_src ${CMAKE_CURRENT_LIST_DIR}/../src)
  add_library(brindlecove_runner_core STATIC
    ${CMAKE_CURRENT_LIST_DIR}/src/agent_config.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/command_line.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/service_command.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/validation.cpp
    ${_setup_src}/error.cpp)
  if(WIN32)
    target_sources(brindlecove_runner_core PRIVATE
      ${_setup_src}/windows/system_error_win.cpp
      ${_setup_src}/windows/text_win.cpp)
  else()
    target_sources(brindlecove_runner_core PRIVATE
      ${_setup_src}/posix/system_error_posix.cpp)
  endif()
  target_include_directories(brindlecove_runner_core PUBLIC ${CMAKE_CURRENT_LIST_DIR}/src ${_setup_src})
  target_link_libraries(brindlecove_runner_core
    PUBLIC brindlecove_third_party
    PRIVATE brindlecove_warnings)
endif()
