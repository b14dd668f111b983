#pragma once

#include <string>
#include <string_view>

namespace brindlecove::url::detail {

inline constexpr char32_t kReplacementCharacter = U'\uFFFD';

// UTF-8 decode: each maximal ill-formed subsequence becomes one U+FFFD, as the
// WHATWG Encoding Standard's decoder does, so every input maps to scalar values.
std::u32string decode_utf8(std::string_view bytes);

// Strict variant: false at the first ill-formed sequence.
bool decode_utf8_strict(std::string_view bytes, std::u32string& out);

void append_utf8(std::string& out, char32_t code_point);

std::string encode_utf8(std::u32string_view code_points);

constexpr bool is_ascii_alpha(char32_t c) noexcept {
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
}
constexpr bool is_ascii_digit(char32_t c) noexcept { return c >= U'0' && c <= U'9'; }
constexpr bool is_ascii_alphanumeric(char32_t c) noexcept {
    return is_ascii_alpha(c) || is_ascii_digit(c);
}
constexpr bool is_ascii_hex_digit(char32_t c) noexcept {
    return is_ascii_digit(c) || (c >= U'a' && c <= U'f') || (c >= U'A' && c <= U'F');
}
constexpr char32_t ascii_lower(char32_t c) noexcept {
    return (c >= U'A' && c <= U'Z') ? c + (U'a' - U'A') : c;
}
constexpr char ascii_lower(char c) noexcept {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr unsigned hex_value(char32_t c) noexcept {
    if (c >= U'0' && c <= U'9') return static_cast<unsigned>(c - U'0');
    if (c >= U'a' && c <= U'f') return static_cast<unsigned>(c - U'a' + 10);
    return static_cast<unsigned>(c - U'A' + 10);
}

}  // namespace brindlecove::url::detail
