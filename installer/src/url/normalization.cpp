/*
 * Puts a code point string into composed normal form and tests whether it is already in that form.
 * Text below the quick-check limit is returned as it came. Other text goes through three passes in
 * a fixed order: every code point is split fully, each run of marks is sorted by combining class,
 * and pairs are then joined again in place. The last pass relies on the sorted order to tell
 * whether a mark can reach its starter, so the passes cannot be swapped.
 */
#include "normalization.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "unicode_data.hpp"

namespace brindlecove::url::detail {
namespace {

// Hangul syllables decompose and compose by arithmetic (Unicode chapter 3.12).
constexpr char32_t kSBase = 0xAC00;
constexpr char32_t kLBase = 0x1100;
constexpr char32_t kVBase = 0x1161;
constexpr char32_t kTBase = 0x11A7;
constexpr char32_t kLCount = 19;
constexpr char32_t kVCount = 21;
constexpr char32_t kTCount = 28;
constexpr char32_t kNCount = kVCount * kTCount;
constexpr char32_t kSCount = kLCount * kNCount;

// Low 21 bits, enough for the largest code point, U+10FFFF; the tables and sort keys pack several
// such fields into one 64-bit number.
constexpr std::uint64_t kField = (std::uint64_t{1} << 21) - 1;

// Recursive, since the parts of a pair may split again. For the syllable U+D55C the index is
// 10588, which gives lead 10588 / 588 = 18, vowel 4 / 28 = 0 and trail 10588 % 28 = 4, so U+1112
// U+1161 U+11AB.
void decompose_into(std::u32string& out, char32_t c) {
    if (c >= kSBase && c < kSBase + kSCount) {
        const char32_t index = c - kSBase;
        out.push_back(kLBase + index / kNCount);
        out.push_back(kVBase + (index % kNCount) / kTCount);
        if (index % kTCount != 0) out.push_back(kTBase + index % kTCount);
        return;
    }
    const auto& table = unicode::kDecompositions;
    // Rows hold source, first and second from the top bits down, so a key with both parts zero
    // lands on the row for c if there is one.
    const std::uint64_t key = static_cast<std::uint64_t>(c) << 42;
    const auto it = std::lower_bound(table.begin(), table.end(), key);
    if (it == table.end() || (*it >> 42) != c) {
        out.push_back(c);
        return;
    }
    decompose_into(out, static_cast<char32_t>((*it >> 21) & kField));
    const auto second = static_cast<char32_t>(*it & kField);
    // A zero second field marks a one-to-one replacement.
    if (second != 0) decompose_into(out, second);
}

// Stable sort by combining class: the position is part of the key.
void sort_marks(std::u32string& text, std::size_t begin, std::size_t end) {
    std::vector<std::uint64_t> keys;
    keys.reserve(end - begin);
    for (std::size_t k = begin; k < end; ++k) {
        keys.push_back(static_cast<std::uint64_t>(unicode::combining_class(text[k])) << 53 |
                       static_cast<std::uint64_t>(k - begin) << 21 | text[k]);
    }
    std::sort(keys.begin(), keys.end());
    for (std::size_t k = begin; k < end; ++k) text[k] = static_cast<char32_t>(keys[k - begin] & kField);
}

std::optional<char32_t> compose_pair(char32_t first, char32_t second) {
    if (first >= kLBase && first < kLBase + kLCount && second >= kVBase && second < kVBase + kVCount) {
        return kSBase + ((first - kLBase) * kVCount + (second - kVBase)) * kTCount;
    }
    // The test against kTBase is strict because that value stands for no trailing consonant:
    // U+AC00 with U+11A8 gives U+AC01.
    if (first >= kSBase && first < kSBase + kSCount && (first - kSBase) % kTCount == 0 && second > kTBase &&
        second < kTBase + kTCount) {
        return first + (second - kTBase);
    }
    const auto& table = unicode::kCompositions;
    const std::uint64_t key = (static_cast<std::uint64_t>(first) << 42) | (static_cast<std::uint64_t>(second) << 21);
    const auto it = std::lower_bound(table.begin(), table.end(), key);
    if (it == table.end() || (*it >> 21) != (key >> 21)) return std::nullopt;
    return static_cast<char32_t>(*it & kField);
}

bool below_quick_check_limit(std::u32string_view input) {
    return std::all_of(input.begin(), input.end(), [](char32_t c) { return c < unicode::kNfcQuickCheckLimit; });
}

}  // namespace

std::u32string to_nfc(std::u32string_view input) {
    if (below_quick_check_limit(input)) return std::u32string(input);
    std::u32string text;
    text.reserve(input.size());
    for (char32_t c : input) decompose_into(text, c);

    // Canonical ordering: stable sort of each run of non-starters by combining class.
    for (std::size_t i = 0; i < text.size();) {
        if (unicode::combining_class(text[i]) == 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < text.size() && unicode::combining_class(text[j]) != 0) ++j;
        if (j - i > 1) sort_marks(text, i, j);
        i = j;
    }

    // Canonical composition.
    if (text.empty()) return text;
    std::size_t starter = 0;
    // 256 is above every 8-bit class, so a leading mark with no starter before it blocks joining
    // until a real starter sets the value to 0.
    int last_class = unicode::combining_class(text[0]) == 0 ? 0 : 256;
    std::size_t write = 1;
    for (std::size_t read = 1; read < text.size(); ++read) {
        const char32_t c = text[read];
        const int cls = unicode::combining_class(c);
        // Not blocked: nothing in between, or everything in between has a lower class.
        // (last_class is 0 only right after the starter itself.)
        if (last_class < cls || last_class == 0) {
            if (const auto composite = compose_pair(text[starter], c)) {
                text[starter] = *composite;
                continue;
            }
        }
        if (cls == 0) starter = write;
        last_class = cls;
        text[write++] = c;
    }
    text.resize(write);
    return text;
}

bool is_nfc(std::u32string_view input) { return below_quick_check_limit(input) || to_nfc(input) == input; }

}  // namespace brindlecove::url::detail
