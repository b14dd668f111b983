# Authenticode signing (SHA-256, osslsigncode) of the Windows executables, right after they link.
#
# Development builds sign with a throwaway self-signed code-signing certificate that OpenSSL
# makes in the build folder (never committed). A release build names its PKCS#12 file in
# BRINDLECOVE_SIGNING_PKCS12; its password comes from the environment variable
# BRINDLECOVE_SIGNING_PASSWORD at build time, or from the file BRINDLECOVE_SIGNING_PASSWORD_FILE.
# The password is never written to the cache, a command line or the build log.
set(BRINDLECOVE_SIGNING_PKCS12 "" CACHE FILEPATH
  "PKCS#12 file with the release code-signing certificate and key (empty: development certificate)")
set(BRINDLECOVE_SIGNING_PASSWORD_FILE "" CACHE FILEPATH
  "File holding the PKCS#12 password (empty: the environment variable BRINDLECOVE_SIGNING_PASSWORD)")
# The same settings from the environment win over what an earlier configure cached.
foreach(_setting BRINDLECOVE_SIGNING_PKCS12 BRINDLECOVE_SIGNING_PASSWORD_FILE)
  if(DEFINED ENV{${_setting}})
    set(${_setting} "$ENV{${_setting}}" CACHE FILEPATH "" FORCE)
  endif()
endforeach()

find_program(BRINDLECOVE_OSSLSIGNCODE osslsigncode REQUIRED)
set(_sign_script ${PROJECT_SOURCE_DIR}/cmake/sign-executable.sh)
set(BRINDLECOVE_SIGNING_DIR ${CMAKE_BINARY_DIR}/signing)

# Keys and passwords never come from the repository.
foreach(_setting BRINDLECOVE_SIGNING_PKCS12 BRINDLECOVE_SIGNING_PASSWORD_FILE)
  if(${_setting})
    cmake_path(ABSOLUTE_PATH ${_setting} NORMALIZE OUTPUT_VARIABLE _path)
    cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${_path}" NORMALIZE _in_tree)
    cmake_path(IS_PREFIX CMAKE_BINARY_DIR "${_path}" NORMALIZE _in_build)
    if(_in_tree AND NOT _in_build)
      message(FATAL_ERROR "${_setting} must name a file outside the source tree: ${_path}")
    endif()
  endif()
endforeach()

if(BRINDLECOVE_SIGNING_PKCS12)
  cmake_path(ABSOLUTE_PATH BRINDLECOVE_SIGNING_PKCS12 NORMALIZE OUTPUT_VARIABLE _pkcs12)
  if(NOT EXISTS "${_pkcs12}")
    message(FATAL_ERROR "BRINDLECOVE_SIGNING_PKCS12 names a missing file: ${_pkcs12}")
  endif()
  set(_sign_arguments pkcs12 "${_pkcs12}" "${BRINDLECOVE_SIGNING_PASSWORD_FILE}")
  set(_signing_input "${_pkcs12}")
  add_custom_target(brindlecove_signing_certificate)
else()
  find_program(BRINDLECOVE_OPENSSL openssl REQUIRED)  # used by the script below
  set(_certificate ${BRINDLECOVE_SIGNING_DIR}/development-code-signing.pem)
  set(_key ${BRINDLECOVE_SIGNING_DIR}/development-code-signing.key)
  add_custom_command(
    OUTPUT ${_certificate} ${_key}
    COMMAND bash ${PROJECT_SOURCE_DIR}/cmake/make-development-certificate.sh ${_certificate} ${_key}
    COMMENT "Development code-signing certificate (throwaway, self-signed)"
    VERBATIM)
  add_custom_target(brindlecove_signing_certificate DEPENDS ${_certificate} ${_key})
  set(_sign_arguments development "${_certificate}" "${_key}")
  set(_signing_input "${_certificate}")
endif()

# Signs the target's file in place after every link; the description is what Windows shows as
# the program's name in its prompts.
function(brindlecove_sign_executable target description)
  add_dependencies(${target} brindlecove_signing_certificate)
  # A new certificate relinks, and so signs again, every signed executable.
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${_signing_input})
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND bash ${_sign_script} $<TARGET_FILE:${target}> ${description} ${_sign_arguments}
    COMMENT "Signing $<TARGET_FILE_NAME:${target}>"
    VERBATIM)
endfunction()
