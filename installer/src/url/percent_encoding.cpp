/*
 * Escapes code points as %XX bytes for a chosen part of a URL, and turns such escapes back into
 * bytes. The set membership rules are evaluated at compile time into one lookup row per set, and
 * the encoders consult those rows for each code point. Encoding takes code points and writes
 * ASCII, while decoding works on bytes and does not check that the result is valid UTF-8.
 */
#include "percent_encoding.hpp"

#include <array>
#include <cstdint>

#include "utf8.hpp"

namespace brindlecove::url::detail {
namespace {

constexpr bool contains(std::u32string_view chars, char32_t c) {
    return chars.find(c) != std::u32string_view::npos;
}

// Sets build on one another, but not in a straight line: Query starts from C0Control rather than
// Fragment, so a backtick is escaped in Fragment and not in Query. The percent sign first appears
// in Component, so with the sets before it an existing %20 passes through unchanged.
constexpr bool member(EncodeSet set, char32_t c) {
    switch (set) {
        case EncodeSet::C0Control:
            return c < 0x20 || c > 0x7E;
        case EncodeSet::Fragment:
            return member(EncodeSet::C0Control, c) || contains(U" \"<>`", c);
        case EncodeSet::Query:
            return member(EncodeSet::C0Control, c) || contains(U" \"#<>", c);
        case EncodeSet::SpecialQuery:
            return member(EncodeSet::Query, c) || c == U'\'';
        case EncodeSet::Path:
            return member(EncodeSet::Query, c) || contains(U"?^`{}", c);
        case EncodeSet::Userinfo:
            return member(EncodeSet::Path, c) || contains(U"/:;=@[\\]|", c);
        case EncodeSet::Component:
            return member(EncodeSet::Userinfo, c) || contains(U"$%&+,", c);
        case EncodeSet::FormUrlencoded:
            return member(EncodeSet::Component, c) || contains(U"!'()~", c);
    }
    return true;
}

// Must equal the number of EncodeSet enumerators, whose values index the rows.
constexpr std::size_t kSetCount = 8;

// One 128-entry row per set for the ASCII range; everything above is always encoded.
constexpr std::array<std::array<bool, 128>, kSetCount> make_tables() {
    std::array<std::array<bool, 128>, kSetCount> tables{};
    for (std::size_t s = 0; s < kSetCount; ++s) {
        for (char32_t c = 0; c < 128; ++c) {
            tables[s][c] = member(static_cast<EncodeSet>(s), c);
        }
    }
    return tables;
}

constexpr auto kTables = make_tables();

constexpr char kHex[] = "0123456789ABCDEF";

}  // namespace

bool in_encode_set(EncodeSet set, char32_t c) noexcept {
    if (c >= 128) return true;
    return kTables[static_cast<std::size_t>(set)][c];
}

void append_percent_encoded(std::string& out, char32_t c, EncodeSet set) {
    if (!in_encode_set(set, c)) {
        out.push_back(static_cast<char>(c));
        return;
    }
    // One code point can give several escapes: U+00E9 is C3 A9 in UTF-8 and becomes %C3%A9.
    std::string bytes;
    append_utf8(bytes, c);
    for (char b : bytes) {
        const auto byte = static_cast<std::uint8_t>(b);
        out.push_back('%');
        out.push_back(kHex[byte >> 4]);
        out.push_back(kHex[byte & 0x0F]);
    }
}

std::string percent_encode(std::u32string_view input, EncodeSet set) {
    std::string out;
    out.reserve(input.size());
    for (char32_t c : input) append_percent_encoded(out, c, set);
    return out;
}

std::string percent_decode(std::string_view input) {
    std::string out;
    out.reserve(input.size());
    std::size_t i = 0;
    while (i < input.size()) {
        const char c = input[i];
        if (c == '%' && input.size() - i >= 3) {
            const auto hi = static_cast<unsigned char>(input[i + 1]);
            const auto lo = static_cast<unsigned char>(input[i + 2]);
            if (is_ascii_hex_digit(hi) && is_ascii_hex_digit(lo)) {
                out.push_back(static_cast<char>(hex_value(hi) * 16 + hex_value(lo)));
                // Skipping the whole escape means its result is not decoded again: %2541 becomes
                // %41.
                i += 3;
                continue;
            }
        }
        out.push_back(c);
        ++i;
    }
    return out;
}

}  // namespace brindlecove::url::detail
