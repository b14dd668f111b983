# The version resource (VS_VERSIONINFO) of a Windows executable: what Explorer's details,
# inventory tools and AppLocker's publisher rules read. The version is the project's own (the
# top-level project() call); nothing in it depends on the machine or the time of the build.
enable_language(RC)

# The publisher, as the removal entry names it, and the product both executables belong to.
set(BRINDLECOVE_COMPANY_NAME "Talvenor")
set(BRINDLECOVE_PRODUCT_NAME "Brindlecove")
set(_brindlecove_version_template ${CMAKE_CURRENT_LIST_DIR}/version.rc.in)

# brindlecove_version_resource(TARGET DESCRIPTION): DESCRIPTION is the FileDescription (the name
# Explorer and the elevation prompt show), the target's file name the OriginalFilename.
function(brindlecove_version_resource target description)
  set(VERSION_MAJOR ${CMAKE_PROJECT_VERSION_MAJOR})
  set(VERSION_MINOR ${CMAKE_PROJECT_VERSION_MINOR})
  set(VERSION_PATCH ${CMAKE_PROJECT_VERSION_PATCH})
  set(VERSION_TEXT ${CMAKE_PROJECT_VERSION})
  set(INTERNAL_NAME ${target})
  set(ORIGINAL_FILENAME ${target}${CMAKE_EXECUTABLE_SUFFIX})
  set(FILE_DESCRIPTION "${description}")
  set(COMPANY_NAME "${BRINDLECOVE_COMPANY_NAME}")
  set(PRODUCT_NAME "${BRINDLECOVE_PRODUCT_NAME}")
  set(LEGAL_COPYRIGHT "Copyright (c) ${BRINDLECOVE_COMPANY_NAME}")
  # A quotation mark inside a resource string is written twice.
  foreach(_text INTERNAL_NAME ORIGINAL_FILENAME FILE_DESCRIPTION COMPANY_NAME PRODUCT_NAME LEGAL_COPYRIGHT)
    string(REPLACE "\"" "\"\"" ${_text} "${${_text}}")
  endforeach()
  set(_rc ${CMAKE_CURRENT_BINARY_DIR}/${target}.version.rc)
  configure_file(${_brindlecove_version_template} ${_rc} @ONLY)
  target_sources(${target} PRIVATE ${_rc})
endfunction()
