/*
 * Wraps the certificate bytes linked into the tool in a span; they have static storage, so callers
 * never free them.
 */
#include "template_certificate.hpp"

#include <cstddef>

extern "C" {
extern const std::uint8_t brindlecove_template_certificate_data[];
extern const std::uint64_t brindlecove_template_certificate_size;
}

namespace brindlecove::tag_tool {

std::span<const std::uint8_t> template_certificate() {
    return {brindlecove_template_certificate_data, static_cast<std::size_t>(brindlecove_template_certificate_size)};
}

}  // namespace brindlecove::tag_tool
