#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brindlecove::url::detail {

// RFC 3492 Bootstring with the Punycode parameters, without the "xn--" prefix.
std::optional<std::u32string> punycode_decode(std::string_view input);
std::optional<std::string> punycode_encode(std::u32string_view input);

}  // namespace brindlecove::url::detail
