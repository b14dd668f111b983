/*
 * Answers per-character questions from sorted range tables. Each row packs the first code point of
 * a range with its value, and a binary search finds the last row starting at or before the
 * character. Code points past U+10FFFF get a fixed answer before any search, which also keeps the
 * packing shifts from losing bits.
 */
#include "unicode_data.hpp"

#include <algorithm>

namespace brindlecove::url::detail::unicode {
namespace {

constexpr char32_t kMaxCodePoint = 0x10FFFF;

template <std::size_t N>
std::uint8_t range_value(const std::array<std::uint32_t, N>& ranges, char32_t c) noexcept {
    // The first row starts at U+0000, so the row before upper_bound always exists.
    const std::uint32_t key = (static_cast<std::uint32_t>(c) << 8) | 0xFFu;
    // The 0xFF in the low byte of the key makes a row that starts exactly at c count as not
    // greater.
    const auto it = std::upper_bound(ranges.begin(), ranges.end(), key);
    return static_cast<std::uint8_t>(*(it - 1) & 0xFFu);
}

}  // namespace

IdnaEntry idna_entry(char32_t c) noexcept {
    if (c > kMaxCodePoint) return {IdnaStatus::Disallowed, {}};
    const std::uint32_t key = (static_cast<std::uint32_t>(c) << 3) | 0x7u;
    const auto it = std::upper_bound(kIdnaKeys.begin(), kIdnaKeys.end(), key) - 1;
    // kIdnaKeys and kIdnaData are parallel, so the row number found in one indexes the other.
    const auto row = static_cast<std::size_t>(it - kIdnaKeys.begin());
    const auto status = static_cast<IdnaStatus>(*it & 0x7u);
    const char32_t start = *it >> 3;
    const std::int32_t data = kIdnaData[row];
    switch (status) {
        case IdnaStatus::Mapped: {
            // The low five bits hold the length, so a pooled mapping has at most 31 code points.
            const auto offset = static_cast<std::size_t>(data) >> 5;
            const auto length = static_cast<std::size_t>(data) & 0x1Fu;
            return {IdnaStatus::Mapped, std::u32string_view(kIdnaMappingPool.data() + offset, length)};
        }
        case IdnaStatus::MappedDelta:
            return {IdnaStatus::Mapped, {}, static_cast<char32_t>(static_cast<std::int64_t>(c) + data)};
        case IdnaStatus::MappedAlternate:
            // Rows of alternating pairs: in one starting at U+0100, U+0100 maps to U+0101 and
            // U+0101 is Valid.
            if ((c - start) % 2 == 0) return {IdnaStatus::Mapped, {}, c + 1};
            return {IdnaStatus::Valid, {}};
        default:
            return {status, {}};
    }
}

BidiClass bidi_class(char32_t c) noexcept {
    if (c > kMaxCodePoint) return BidiClass::L;
    return static_cast<BidiClass>(range_value(kBidiClassRanges, c));
}

std::uint8_t combining_class(char32_t c) noexcept {
    if (c > kMaxCodePoint) return 0;
    return range_value(kCombiningClassRanges, c);
}

JoiningType joining_type(char32_t c) noexcept {
    if (c > kMaxCodePoint) return JoiningType::U;
    return static_cast<JoiningType>(range_value(kJoiningTypeRanges, c));
}

bool is_mark(char32_t c) noexcept {
    if (c > kMaxCodePoint) return false;
    return range_value(kMarkRanges, c) != 0;
}

bool is_format(char32_t c) noexcept {
    if (c > kMaxCodePoint) return false;
    return range_value(kFormatRanges, c) != 0;
}

}  // namespace brindlecove::url::detail::unicode
