# Which payload catalog the executable embeds, and the refusal of an unverified one in a
# release build. Sets BRINDLECOVE_CATALOG_FILE.
#
# A release template embeds the vendors' catalog (payloads.json) and needs every digest to be
# real: tools/catalog/refresh_catalog.py writes them where the vendors' servers are reachable.
# Every other build (tests, the demonstration) embeds payloads.local.json, whose archives a
# loopback server offers (setup/tests/script/demo_archives.py serve).

option(BRINDLECOVE_RELEASE_TEMPLATE
  "Embed the vendors' payload catalog (refused while its digests are unverified)" OFF)
set(BRINDLECOVE_VENDOR_CATALOG ${CMAKE_CURRENT_LIST_DIR}/payloads.json CACHE FILEPATH
  "The vendors' payload catalog that a release template embeds")
set(BRINDLECOVE_CATALOG_PORT 47831 CACHE STRING
  "Port on 127.0.0.1 of the archive server that the local payload catalog points at")

# Fails the configuration unless every entry of the catalog has a usable URL and a digest of
# the right length for its algorithm.
function(brindlecove_check_catalog file require_https)
  file(READ "${file}" text)
  if(text MATCHES "'")
    message(FATAL_ERROR "The payload catalog ${file} contains an apostrophe; the script reads it from a single-quoted string.")
  endif()
  if(text MATCHES "__(PAYLOADS|ARCH|CPU_ARCH|VERSION)__")
    message(FATAL_ERROR "The payload catalog ${file} contains a template marker.")
  endif()
  string(JSON kinds ERROR_VARIABLE error LENGTH "${text}")
  if(error)
    message(FATAL_ERROR "The payload catalog ${file} is not a JSON object: ${error}")
  endif()
  set(problems "")
  foreach(kind telegraf vector elastic-agent alloy)
    string(JSON version ERROR_VARIABLE error GET "${text}" ${kind} version)
    if(error)
      list(APPEND problems "${kind}: no version")
      continue()
    endif()
    set(architectures 0)
    foreach(arch amd64 arm64)
      string(JSON entry ERROR_VARIABLE error GET "${text}" ${kind} ${arch})
      if(error)
        continue()
      endif()
      math(EXPR architectures "${architectures} + 1")
      string(JSON url ERROR_VARIABLE url_error GET "${entry}" url)
      string(JSON algorithm ERROR_VARIABLE algorithm_error GET "${entry}" algorithm)
      string(JSON hash ERROR_VARIABLE hash_error GET "${entry}" hash)
      if(url_error OR algorithm_error OR hash_error)
        list(APPEND problems "${kind} ${arch}: url, algorithm or hash missing")
        continue()
      endif()
      if(require_https AND NOT url MATCHES "^https://")
        list(APPEND problems "${kind} ${arch}: the URL is not HTTPS")
      endif()
      if(algorithm STREQUAL "SHA256")
        set(digest_pattern "^[0-9a-fA-F]+$")
        set(digest_length 64)
      elseif(algorithm STREQUAL "SHA512")
        set(digest_pattern "^[0-9a-fA-F]+$")
        set(digest_length 128)
      else()
        list(APPEND problems "${kind} ${arch}: unknown algorithm ${algorithm}")
        continue()
      endif()
      string(LENGTH "${hash}" length)
      if(NOT hash MATCHES "${digest_pattern}" OR NOT length EQUAL digest_length)
        list(APPEND problems "${kind} ${arch}: digest \"${hash}\" is unverified or malformed")
      endif()
    endforeach()
    if(architectures EQUAL 0)
      list(APPEND problems "${kind}: no architecture entry")
    endif()
  endforeach()
  if(problems)
    list(JOIN problems "\n  " listed)
    message(FATAL_ERROR
      "The payload catalog ${file} cannot be embedded:\n  ${listed}\n"
      "Run tools/catalog/refresh_catalog.py where the vendors' download servers are reachable, "
      "review and commit the digests it writes, then configure again.")
  endif()
endfunction()

if(BRINDLECOVE_RELEASE_TEMPLATE)
  set(BRINDLECOVE_CATALOG_FILE ${BRINDLECOVE_VENDOR_CATALOG})
  brindlecove_check_catalog(${BRINDLECOVE_CATALOG_FILE} TRUE)
else()
  set(BRINDLECOVE_CATALOG_FILE ${CMAKE_CURRENT_LIST_DIR}/payloads.local.json)
  if(NOT BRINDLECOVE_CATALOG_PORT STREQUAL "47831")
    file(READ ${BRINDLECOVE_CATALOG_FILE} local_catalog)
    string(REPLACE "http://127.0.0.1:47831/" "http://127.0.0.1:${BRINDLECOVE_CATALOG_PORT}/" local_catalog "${local_catalog}")
    set(BRINDLECOVE_CATALOG_FILE ${CMAKE_BINARY_DIR}/payloads.local.json)
    file(CONFIGURE OUTPUT ${BRINDLECOVE_CATALOG_FILE} CONTENT "${local_catalog}" @ONLY)
  endif()
  brindlecove_check_catalog(${BRINDLECOVE_CATALOG_FILE} FALSE)
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${BRINDLECOVE_VENDOR_CATALOG} ${CMAKE_CURRENT_LIST_DIR}/payloads.local.json)
