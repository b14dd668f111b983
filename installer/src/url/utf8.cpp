#include "utf8.hpp"

#include <cstdint>

namespace brindlecove::url::detail {
namespace {

// Decodes one scalar value at bytes[pos]; on error consumes the maximal
// ill-formed subsequence (at least one byte) and reports false.
bool decode_one(std::string_view bytes, std::size_t& pos, char32_t& out) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    const std::uint8_t lead = byte(pos);
    ++pos;
    if (lead < 0x80) {
        out = lead;
        return true;
    }
    std::size_t needed = 0;
    char32_t cp = 0;
    std::uint8_t lower = 0x80;
    std::uint8_t upper = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        needed = 1;
        cp = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        if (lead == 0xE0) lower = 0xA0;
        if (lead == 0xED) upper = 0x9F;
        needed = 2;
        cp = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        if (lead == 0xF0) lower = 0x90;
        if (lead == 0xF4) upper = 0x8F;
        needed = 3;
        cp = lead & 0x07u;
    } else {
        return false;
    }
    for (std::size_t i = 0; i < needed; ++i) {
        if (pos >= bytes.size()) return false;
        const std::uint8_t next = byte(pos);
        if (next < lower || next > upper) return false;
        lower = 0x80;
        upper = 0xBF;
        cp = (cp << 6) | (next & 0x3Fu);
        ++pos;
    }
    out = cp;
    return true;
}

}  // namespace

std::u32string decode_utf8(std::string_view bytes) {
    std::u32string out;
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        char32_t cp = 0;
        out.push_back(decode_one(bytes, pos, cp) ? cp : kReplacementCharacter);
    }
    return out;
}

bool decode_utf8_strict(std::string_view bytes, std::u32string& out) {
    out.clear();
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        char32_t cp = 0;
        if (!decode_one(bytes, pos, cp)) return false;
        out.push_back(cp);
    }
    return true;
}

void append_utf8(std::string& out, char32_t cp) {
    const auto put = [&](std::uint32_t v) { out.push_back(static_cast<char>(static_cast<std::uint8_t>(v))); };
    const auto v = static_cast<std::uint32_t>(cp);
    if (v < 0x80) {
        put(v);
    } else if (v < 0x800) {
        put(0xC0 | (v >> 6));
        put(0x80 | (v & 0x3F));
    } else if (v < 0x10000) {
        put(0xE0 | (v >> 12));
        put(0x80 | ((v >> 6) & 0x3F));
        put(0x80 | (v & 0x3F));
    } else {
        put(0xF0 | (v >> 18));
        put(0x80 | ((v >> 12) & 0x3F));
        put(0x80 | ((v >> 6) & 0x3F));
        put(0x80 | (v & 0x3F));
    }
}

std::string encode_utf8(std::u32string_view code_points) {
    std::string out;
    out.reserve(code_points.size());
    for (char32_t cp : code_points) append_utf8(out, cp);
    return out;
}

}  // namespace brindlecove::url::detail
