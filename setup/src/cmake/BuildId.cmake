# Run with -P: hashes the sources named in LIST_FILE (relative to ROOT) into a 12-digit build
# identifier and writes OUTPUT only when it changed. The same sources give the same identifier.
file(STRINGS ${LIST_FILE} files)
list(SORT files)
set(digests "")
foreach(f IN LISTS files)
  file(SHA256 ${ROOT}/${f} digest)
  string(APPEND digests "${f} ${digest}\n")
endforeach()
string(SHA256 all "${digests}")
string(SUBSTRING ${all} 0 12 build_id)
set(content "#pragma once

#include <string_view>

namespace brindlecove {

// The product version, also substituted for the script's version marker.
inline constexpr std::string_view kProductVersion = \"${VERSION}\";
// Names the sources this executable was built from.
inline constexpr std::string_view kBuildId = \"${build_id}\";

}  // namespace brindlecove
")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
else()
  set(old "")
endif()
if(NOT old STREQUAL content)
  file(WRITE ${OUTPUT} "${content}")
endif()
