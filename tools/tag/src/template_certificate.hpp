#pragma once

#include <cstdint>
#include <span>

namespace brindlecove::tag_tool {

// The metadata certificate (DER) that make-template adds: made once when the tool is built, with
// a key thrown away there; it carries the empty tag buffer.
std::span<const std::uint8_t> template_certificate();

}  // namespace brindlecove::tag_tool
