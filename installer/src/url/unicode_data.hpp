#pragma once

#include <cstdint>
#include <string>

#include "unicode_tables.hpp"

namespace brindlecove::url::detail::unicode {

struct IdnaEntry {
    IdnaStatus status;  // Valid, Ignored, Deviation, Disallowed or Mapped
    std::u32string_view mapping;
    char32_t single = 0;  // the mapping when it is one code point (then `mapping` is empty)
};

// The UTS #46 status of a code point; `Mapped` entries carry their mapping.
IdnaEntry idna_entry(char32_t c) noexcept;

BidiClass bidi_class(char32_t c) noexcept;
std::uint8_t combining_class(char32_t c) noexcept;
JoiningType joining_type(char32_t c) noexcept;
bool is_mark(char32_t c) noexcept;
// General_Category Cf: invisible characters that change how text around them is shown.
bool is_format(char32_t c) noexcept;

}  // namespace brindlecove::url::detail::unicode
