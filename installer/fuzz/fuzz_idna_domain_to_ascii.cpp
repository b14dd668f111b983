// Domain to ASCII on random UTF-8: never crashes; an accepted result is non-empty ASCII,
// maps to itself when fed back, and its ACE labels pass UTS #46 ToASCII unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "url/idna.hpp"

namespace {

void append_utf8(std::string& out, std::uint32_t cp) {
    const auto put = [&](std::uint32_t v) { out.push_back(static_cast<char>(static_cast<std::uint8_t>(v))); };
    if (cp < 0x80) {
        put(cp);
    } else if (cp < 0x800) {
        put(0xC0 | (cp >> 6));
        put(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        put(0xE0 | (cp >> 12));
        put(0x80 | ((cp >> 6) & 0x3F));
        put(0x80 | (cp & 0x3F));
    } else {
        put(0xF0 | (cp >> 18));
        put(0x80 | ((cp >> 12) & 0x3F));
        put(0x80 | ((cp >> 6) & 0x3F));
        put(0x80 | (cp & 0x3F));
    }
}

// Bytes below 0x80 stand for themselves; a higher byte and the two after it pick any
// scalar value. Odd-length inputs whose first byte is 0xFF go in raw, ill-formed or not.
std::string to_utf8(const std::uint8_t* data, std::size_t size) {
    if (size % 2 == 1 && data[0] == 0xFF) return std::string(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string out;
    for (std::size_t i = 0; i < size;) {
        const std::uint8_t b = data[i++];
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            continue;
        }
        std::uint32_t cp = b & 0x7Fu;
        for (int k = 0; k < 2 && i < size; ++k) cp = (cp << 8) | data[i++];
        cp %= 0x110000;
        if (cp >= 0xD800 && cp <= 0xDFFF) cp += 0x800;
        append_utf8(out, cp);
    }
    return out;
}

bool is_ascii(const std::string& s) {
    for (char c : s) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input = to_utf8(data, size);
    const auto result = brindlecove::url::domain_to_ascii(input);
    if (!result) return 0;
    if (result->empty() || !is_ascii(*result)) std::abort();
    if (brindlecove::url::domain_to_ascii(*result) != result) std::abort();
    if (!is_ascii(input) && brindlecove::url::uts46_to_ascii(*result) != result) std::abort();
    return 0;
}
