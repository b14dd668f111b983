# Which payload catalog the executable embeds, and the refusal of an unverified one in a
# release build. Sets BRINDLECOVE_CATALOG_FILE.
set(BRINDLECOVE_CATALOG_FILE ${CMAKE_CURRENT_LIST_DIR}/payloads.json)
