#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brindlecove::url {

// The URL Standard's domain to ASCII with beStrict false: nullopt on failure.
// Input is UTF-8 (ill-formed sequences count as U+FFFD).
std::optional<std::string> domain_to_ascii(std::string_view domain);

namespace detail {
std::optional<std::string> domain_to_ascii(std::u32string_view domain);
}  // namespace detail

}  // namespace brindlecove::url
