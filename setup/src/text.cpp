/*
 * Converts between UTF-8, WTF-8 and UTF-16, and checks UTF-8, on top of one shared decoder and one
 * encoder. decode_one reads a single sequence and reports length 0 when it is malformed; each
 * caller then sets the policy, either rejecting the text or writing U+FFFD and moving on.
 * Surrogate code points pass the decoder, so the strict callers test for them separately while
 * utf16_from_wtf8 lets them through. No state is kept between calls.
 */
#include "text.hpp"

#include <cstdint>

namespace brindlecove {
namespace {

struct Decoded {
    char32_t code_point;
    std::size_t length;  // 0 when the bytes at the position are no code point at all
};

// Decodes one generalized UTF-8 sequence (surrogate code points allowed; the caller decides).
Decoded decode_one(std::string_view bytes, std::size_t at) noexcept {
    // The cast matters where char is signed: byte 0xE2 would otherwise turn negative and miss the
    // range tests below.
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    const std::uint8_t lead = byte(at);
    if (lead < 0x80) return {lead, 1};
    std::size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of values below
    // 0x80.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1Fu;
        minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0Fu;
        minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07u;
        minimum = 0x10000;
    } else {
        return {0, 0};
    }
    // Compared by subtraction, which cannot wrap as long as `at` lies inside `bytes`; the callers'
    // loops guarantee that.
    if (bytes.size() - at < length) return {0, 0};
    for (std::size_t i = 1; i < length; ++i) {
        const std::uint8_t next = byte(at + i);
        if ((next & 0xC0u) != 0x80u) return {0, 0};
        value = (value << 6) | (next & 0x3Fu);
    }
    // Rejects overlong forms: E0 80 80 has the right shape but yields 0, below the 0x800 that
    // three bytes must reach. F4 90 80 80 yields 0x110000 and fails the upper bound.
    if (value < minimum || value > 0x10FFFF) return {0, 0};
    return {value, length};
}

bool is_surrogate(char32_t c) noexcept { return c >= 0xD800 && c <= 0xDFFF; }

void append_utf8(std::string& out, char32_t c) {
    const auto put = [&](unsigned value) { out.push_back(static_cast<char>(value)); };
    if (c < 0x80) {
        put(static_cast<unsigned>(c));
    } else if (c < 0x800) {
        put(0xC0u | static_cast<unsigned>(c >> 6));
        put(0x80u | static_cast<unsigned>(c & 0x3F));
    } else if (c < 0x10000) {
        put(0xE0u | static_cast<unsigned>(c >> 12));
        put(0x80u | static_cast<unsigned>((c >> 6) & 0x3F));
        put(0x80u | static_cast<unsigned>(c & 0x3F));
    } else {
        put(0xF0u | static_cast<unsigned>(c >> 18));
        put(0x80u | static_cast<unsigned>((c >> 12) & 0x3F));
        put(0x80u | static_cast<unsigned>((c >> 6) & 0x3F));
        put(0x80u | static_cast<unsigned>(c & 0x3F));
    }
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) noexcept {
    std::size_t at = 0;
    while (at < bytes.size()) {
        const Decoded d = decode_one(bytes, at);
        if (d.length == 0 || is_surrogate(d.code_point)) return false;
        at += d.length;
    }
    return true;
}

std::string wtf8_from_utf16(std::u16string_view utf16) {
    std::string out;
    out.reserve(utf16.size());
    for (std::size_t i = 0; i < utf16.size(); ++i) {
        const char16_t unit = utf16[i];
        // Units D83D DE00 give high 0x3D and low 0x200, so 0x10000 + 0xF600 = U+1F600.
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
            utf16[i + 1] <= 0xDFFF) {
            const char32_t high = unit - 0xD800u;
            const char32_t low = utf16[i + 1] - 0xDC00u;
            append_utf8(out, 0x10000 + ((high << 10) | low));
            ++i;
        } else {
            append_utf8(out, unit);
        }
    }
    return out;
}

std::u16string utf16_from_wtf8(std::string_view wtf8) {
    std::u16string out;
    out.reserve(wtf8.size());
    std::size_t at = 0;
    while (at < wtf8.size()) {
        const Decoded d = decode_one(wtf8, at);
        // Stepping a single byte guarantees progress and lets a valid sequence right after the bad
        // byte be found.
        if (d.length == 0) {
            out.push_back(u'\uFFFD');
            ++at;
            continue;
        }
        at += d.length;
        if (d.code_point >= 0x10000) {
            const char32_t v = d.code_point - 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(d.code_point));
        }
    }
    return out;
}

std::string utf8_with_replacements(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t at = 0; at < bytes.size();) {
        const Decoded d = decode_one(bytes, at);
        // An encoded surrogate such as ED A0 80 becomes three U+FFFD: its two remaining bytes are
        // retried and start no sequence either.
        if (d.length == 0 || is_surrogate(d.code_point)) {
            append_utf8(out, U'\uFFFD');
            ++at;
            continue;
        }
        out.append(bytes.substr(at, d.length));
        at += d.length;
    }
    return out;
}

}  // namespace brindlecove
