#pragma once

#include <string>
#include <string_view>

namespace brindlecove::url::detail {

// The percent-encode sets of the WHATWG URL Standard.
enum class EncodeSet {
    C0Control,
    Fragment,
    Query,
    SpecialQuery,
    Path,
    Userinfo,
    Component,
    FormUrlencoded,
};

bool in_encode_set(EncodeSet set, char32_t c) noexcept;

// UTF-8 percent-encode one code point and append it.
void append_percent_encoded(std::string& out, char32_t c, EncodeSet set);

// Percent-encode after UTF-8 encoding, for a whole string.
std::string percent_encode(std::u32string_view input, EncodeSet set);

// Percent-decode bytes: "%XX" with two hex digits becomes that byte, anything else stays.
std::string percent_decode(std::string_view input);

}  // namespace brindlecove::url::detail
