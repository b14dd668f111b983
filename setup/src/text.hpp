#pragma once

#include <string>
#include <string_view>

// UTF-8 checks and the WTF-8 form of UTF-16 text. Windows hands out paths as UTF-16 that may
// hold unpaired surrogates; WTF-8 keeps them, so a path converted to UTF-8 and back reaches
// the system unchanged, while text values are held to strict UTF-8.
namespace brindlecove {

// True when the bytes are well-formed UTF-8: no overlong forms, no surrogates, nothing above
// U+10FFFF.
[[nodiscard]] bool is_valid_utf8(std::string_view bytes) noexcept;

// The bytes as UTF-8, each byte that starts no valid sequence replaced by U+FFFD.
[[nodiscard]] std::string utf8_with_replacements(std::string_view bytes);

// UTF-16 to WTF-8: pairs become one code point, an unpaired surrogate its own 3-byte form.
[[nodiscard]] std::string wtf8_from_utf16(std::u16string_view utf16);

// WTF-8 (and so UTF-8) back to UTF-16. Bytes that are not WTF-8 become U+FFFD.
[[nodiscard]] std::u16string utf16_from_wtf8(std::string_view wtf8);

}  // namespace brindlecove
