# Authenticode signing (SHA-256, osslsigncode) of the Windows executables, right after they link.
#
# Development builds sign with a throwaway self-signed code-signing certificate that OpenSSL
# makes in the build folder (never committed). A release signs in one of three ways:
#   - a PKCS#12 file: BRINDLECOVE_SIGNING_PKCS12, its password in the environment variable
#     BRINDLECOVE_SIGNING_PASSWORD at build time or in the file BRINDLECOVE_SIGNING_PASSWORD_FILE;
#   - a key in hardware through a PKCS#11 module: BRINDLECOVE_SIGNING_PKCS11_MODULE, the key's
#     URI in BRINDLECOVE_SIGNING_PKCS11_KEY, the certificate's URI (or a PEM file with it and its
#     chain) in BRINDLECOVE_SIGNING_PKCS11_CERT, the PIN in BRINDLECOVE_SIGNING_PIN at build time
#     or in the file BRINDLECOVE_SIGNING_PIN_FILE;
#   - an operator's signing command (a signing service's client): BRINDLECOVE_SIGNING_COMMAND,
#     run with the unsigned file and the output path as its last two arguments.
# BRINDLECOVE_TIMESTAMP_URLS lists RFC 3161 timestamp servers (tried in order); with it every
# signature is timestamped, and the build fails when none answers. Each signed file is checked
# with `osslsigncode verify` against BRINDLECOVE_SIGNING_CA_FILE and BRINDLECOVE_TIMESTAMP_CA_FILE
# (default: the system's roots). Passwords and PINs are never written to the cache, a command
# line or the build log.
set(BRINDLECOVE_SIGNING_PKCS12 "" CACHE FILEPATH
  "PKCS#12 file with the release code-signing certificate and key (empty: development certificate)")
set(BRINDLECOVE_SIGNING_PASSWORD_FILE "" CACHE FILEPATH
  "File holding the PKCS#12 password (empty: the environment variable BRINDLECOVE_SIGNING_PASSWORD)")
set(BRINDLECOVE_SIGNING_PKCS11_MODULE "" CACHE FILEPATH
  "PKCS#11 module of the token, HSM or signing service that holds the release key")
set(BRINDLECOVE_SIGNING_PKCS11_KEY "" CACHE STRING "PKCS#11 URI of the release key (pkcs11:...;type=private)")
set(BRINDLECOVE_SIGNING_PKCS11_CERT "" CACHE STRING
  "PKCS#11 URI of the release certificate, or a PEM file with the certificate and its chain")
set(BRINDLECOVE_SIGNING_PIN_FILE "" CACHE FILEPATH
  "File holding the token's PIN (empty: the environment variable BRINDLECOVE_SIGNING_PIN)")
set(BRINDLECOVE_SIGNING_COMMAND "" CACHE STRING
  "Signing command, run with the unsigned file and the output path as its last two arguments")
set(BRINDLECOVE_TIMESTAMP_URLS "" CACHE STRING "RFC 3161 timestamp server URLs, tried in order (; or space between)")
set(BRINDLECOVE_SIGNING_CA_FILE "" CACHE FILEPATH
  "Roots the release signer's chain is checked against (empty: the system's)")
set(BRINDLECOVE_TIMESTAMP_CA_FILE "" CACHE FILEPATH
  "Roots the timestamp authority's chain is checked against (empty: the system's)")
set(_settings BRINDLECOVE_SIGNING_PKCS12 BRINDLECOVE_SIGNING_PASSWORD_FILE BRINDLECOVE_SIGNING_PKCS11_MODULE
  BRINDLECOVE_SIGNING_PKCS11_KEY BRINDLECOVE_SIGNING_PKCS11_CERT BRINDLECOVE_SIGNING_PIN_FILE BRINDLECOVE_SIGNING_COMMAND
  BRINDLECOVE_TIMESTAMP_URLS BRINDLECOVE_SIGNING_CA_FILE BRINDLECOVE_TIMESTAMP_CA_FILE)
# The same settings from the environment win over what an earlier configure cached.
foreach(_setting IN LISTS _settings)
  if(DEFINED ENV{${_setting}})
    set_property(CACHE ${_setting} PROPERTY VALUE "$ENV{${_setting}}")
  endif()
endforeach()

find_program(BRINDLECOVE_OSSLSIGNCODE osslsigncode REQUIRED)
set(_sign_script ${CMAKE_CURRENT_LIST_DIR}/sign-executable.sh)
set(BRINDLECOVE_SIGNING_DIR ${CMAKE_BINARY_DIR}/signing)

# Keys, passwords and PINs never come from the repository.
foreach(_setting BRINDLECOVE_SIGNING_PKCS12 BRINDLECOVE_SIGNING_PASSWORD_FILE BRINDLECOVE_SIGNING_PIN_FILE)
  if(${_setting})
    cmake_path(ABSOLUTE_PATH ${_setting} NORMALIZE OUTPUT_VARIABLE _path)
    cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${_path}" NORMALIZE _in_tree)
    cmake_path(IS_PREFIX CMAKE_BINARY_DIR "${_path}" NORMALIZE _in_build)
    if(_in_tree AND NOT _in_build)
      message(FATAL_ERROR "${_setting} must name a file outside the source tree: ${_path}")
    endif()
  endif()
endforeach()

# Files the build reads must be there now rather than fail half-way through a build.
foreach(_setting BRINDLECOVE_SIGNING_PKCS12 BRINDLECOVE_SIGNING_PKCS11_MODULE BRINDLECOVE_SIGNING_CA_FILE
                 BRINDLECOVE_TIMESTAMP_CA_FILE)
  if(${_setting})
    cmake_path(ABSOLUTE_PATH ${_setting} NORMALIZE OUTPUT_VARIABLE _path)
    if(NOT EXISTS "${_path}")
      message(FATAL_ERROR "${_setting} names a missing file: ${_path}")
    endif()
    set(${_setting} "${_path}")
  endif()
endforeach()

set(_ways 0)
foreach(_setting BRINDLECOVE_SIGNING_PKCS12 BRINDLECOVE_SIGNING_PKCS11_MODULE BRINDLECOVE_SIGNING_COMMAND)
  if(${_setting})
    math(EXPR _ways "${_ways} + 1")
  endif()
endforeach()
if(_ways GREATER 1)
  message(FATAL_ERROR "Name one way to sign: BRINDLECOVE_SIGNING_PKCS12, BRINDLECOVE_SIGNING_PKCS11_MODULE or "
    "BRINDLECOVE_SIGNING_COMMAND")
endif()

if(_ways EQUAL 1 AND NOT BRINDLECOVE_TIMESTAMP_URLS)
  message(WARNING "No BRINDLECOVE_TIMESTAMP_URLS: the release signatures are not timestamped and stop verifying "
    "when the signing certificate expires")
endif()

set(_sign_options)
string(REPLACE " " ";" _timestamp_urls "${BRINDLECOVE_TIMESTAMP_URLS}")
foreach(_url IN LISTS _timestamp_urls)
  if(_url)
    list(APPEND _sign_options --timestamp "${_url}")
  endif()
endforeach()
if(BRINDLECOVE_SIGNING_CA_FILE)
  list(APPEND _sign_options --ca-file "${BRINDLECOVE_SIGNING_CA_FILE}")
endif()
if(BRINDLECOVE_TIMESTAMP_CA_FILE)
  list(APPEND _sign_options --timestamp-ca-file "${BRINDLECOVE_TIMESTAMP_CA_FILE}")
endif()

if(BRINDLECOVE_SIGNING_PKCS12)
  set(_sign_arguments pkcs12 "${BRINDLECOVE_SIGNING_PKCS12}" "${BRINDLECOVE_SIGNING_PASSWORD_FILE}")
  set(_signing_input "${BRINDLECOVE_SIGNING_PKCS12}")
  add_custom_target(brindlecove_signing_certificate)
elseif(BRINDLECOVE_SIGNING_PKCS11_MODULE)
  if(NOT BRINDLECOVE_SIGNING_PKCS11_KEY OR NOT BRINDLECOVE_SIGNING_PKCS11_CERT)
    message(FATAL_ERROR "BRINDLECOVE_SIGNING_PKCS11_MODULE needs BRINDLECOVE_SIGNING_PKCS11_KEY and "
      "BRINDLECOVE_SIGNING_PKCS11_CERT")
  endif()
  foreach(_setting BRINDLECOVE_SIGNING_PKCS11_KEY BRINDLECOVE_SIGNING_PKCS11_CERT)
    # A PIN inside a URI would land in the cache and on command lines.
    if(${_setting} MATCHES "pin-(value|source)=")
      message(FATAL_ERROR "${_setting} must not carry the PIN: give it in BRINDLECOVE_SIGNING_PIN or "
        "BRINDLECOVE_SIGNING_PIN_FILE")
    endif()
  endforeach()
  set(_certificate "${BRINDLECOVE_SIGNING_PKCS11_CERT}")
  if(NOT _certificate MATCHES "^pkcs11:")
    cmake_path(ABSOLUTE_PATH _certificate NORMALIZE)
    if(NOT EXISTS "${_certificate}")
      message(FATAL_ERROR "BRINDLECOVE_SIGNING_PKCS11_CERT is neither a pkcs11: URI nor a file: ${_certificate}")
    endif()
  endif()
  # PKCS#11 URIs separate their parts with semicolons, which a custom command would split on.
  string(REPLACE ";" "$<SEMICOLON>" _certificate "${_certificate}")
  string(REPLACE ";" "$<SEMICOLON>" _key "${BRINDLECOVE_SIGNING_PKCS11_KEY}")
  set(_sign_arguments pkcs11 "${BRINDLECOVE_SIGNING_PKCS11_MODULE}" "${_certificate}" "${_key}"
    "${BRINDLECOVE_SIGNING_PIN_FILE}")
  set(_signing_input "${BRINDLECOVE_SIGNING_PKCS11_MODULE}")
  add_custom_target(brindlecove_signing_certificate)
elseif(BRINDLECOVE_SIGNING_COMMAND)
  string(REPLACE ";" "$<SEMICOLON>" _command "${BRINDLECOVE_SIGNING_COMMAND}")
  set(_sign_arguments command "${_command}")
  set(_signing_input "")
  add_custom_target(brindlecove_signing_certificate)
else()
  find_program(BRINDLECOVE_OPENSSL openssl REQUIRED)  # used by the script below
  set(_certificate ${BRINDLECOVE_SIGNING_DIR}/development-code-signing.pem)
  set(_key ${BRINDLECOVE_SIGNING_DIR}/development-code-signing.key)
  add_custom_command(
    OUTPUT ${_certificate} ${_key}
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/make-development-certificate.sh ${_certificate} ${_key}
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
  if(_signing_input)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${_signing_input})
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND bash ${_sign_script} $<TARGET_FILE:${target}> ${description} ${_sign_options} ${_sign_arguments}
    COMMENT "Signing $<TARGET_FILE_NAME:${target}>"
    VERBATIM)
endfunction()
