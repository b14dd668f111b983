# Header-only libraries (CLI11, nlohmann/json).
#
# The MinGW build must not see /usr/include as a whole: it would pull glibc's headers
# in front of the MinGW ones. It reaches the libraries through a folder of links to
# their include directories instead.
set(BRINDLECOVE_SYSTEM_INCLUDE "/usr/include" CACHE PATH "Where the Debian header-only packages live")

add_library(brindlecove_third_party INTERFACE)
if(CMAKE_CROSSCOMPILING)
  set(_links ${CMAKE_BINARY_DIR}/third_party/include)
  file(MAKE_DIRECTORY ${_links})
  foreach(_dir CLI nlohmann)
    if(NOT EXISTS ${BRINDLECOVE_SYSTEM_INCLUDE}/${_dir})
      message(FATAL_ERROR "${BRINDLECOVE_SYSTEM_INCLUDE}/${_dir} is missing; run scripts/ensure-deps.sh")
    endif()
    file(CREATE_LINK ${BRINDLECOVE_SYSTEM_INCLUDE}/${_dir} ${_links}/${_dir} SYMBOLIC)
  endforeach()
  target_include_directories(brindlecove_third_party SYSTEM INTERFACE ${_links})
else()
  find_package(nlohmann_json 3.11 REQUIRED)
  find_package(CLI11 REQUIRED)
  target_link_libraries(brindlecove_third_party INTERFACE nlohmann_json::nlohmann_json CLI11::CLI11)
endif()
