#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace brindlecove::probe {

// Writes 8-bit RGB rows (top to bottom, 3 bytes a pixel) as a PNG with stored (uncompressed)
// deflate blocks: large files, but no compression library is needed for a few screenshots.
bool write_png(const std::string& path, std::uint32_t width, std::uint32_t height,
               const std::vector<std::uint8_t>& rgb);

}  // namespace brindlecove::probe
