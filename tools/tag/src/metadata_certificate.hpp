#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "error.hpp"

namespace brindlecove::tag_tool {

inline constexpr char kMetadataCommonName[] = "Brindlecove installer metadata (untrusted)";
inline constexpr char kTagExtensionOid[] = "1.3.6.1.4.1.11129.2.1.999";

// A self-signed X.509 certificate (DER) that only carries the tag buffer: subject key identifier,
// critical basic constraints CA false, and the tag extension (not critical) whose value is the
// buffer itself. Its key is thrown away: nothing trusts or verifies it.
Result<std::vector<std::uint8_t>> metadata_certificate(std::span<const std::uint8_t> tag_buffer);

}  // namespace brindlecove::tag_tool
