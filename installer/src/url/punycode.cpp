/*
 * Converts between Unicode strings and their Punycode digits. The ASCII characters come first as
 * they are, then a hyphen if there were any, then one variable-length number per remaining
 * character. Each number says how far to advance a combined counter of code point and insertion
 * position. Both directions share the bias adaptation and the digit thresholds, and must update
 * the bias at the same moments to stay in step. Overflow tests come before the arithmetic they
 * guard and end in nullopt.
 */
#include "punycode.hpp"

#include <cstdint>
#include <limits>

namespace brindlecove::url::detail {
namespace {

constexpr std::uint32_t kBase = 36;
constexpr std::uint32_t kTMin = 1;
constexpr std::uint32_t kTMax = 26;
constexpr std::uint32_t kSkew = 38;
constexpr std::uint32_t kDamp = 700;
constexpr std::uint32_t kInitialBias = 72;
constexpr std::uint32_t kInitialN = 0x80;
constexpr std::uint32_t kMaxInt = std::numeric_limits<std::uint32_t>::max();
constexpr char32_t kMaxCodePoint = 0x10FFFF;

// Chooses the next bias from the size of the last delta, so that deltas of similar size need few
// digits. A first delta of 745 with 6 points gives 745 / 700 = 1, then 1 + 1 / 6 = 1, and the
// result 36 * 1 / 39 = 0.
std::uint32_t adapt(std::uint32_t delta, std::uint32_t num_points, bool first_time) {
    delta = first_time ? delta / kDamp : delta / 2;
    delta += delta / num_points;
    std::uint32_t k = 0;
    while (delta > ((kBase - kTMin) * kTMax) / 2) {
        delta /= kBase - kTMin;
        k += kBase;
    }
    return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

std::optional<std::uint32_t> digit_value(char c) {
    if (c >= 'a' && c <= 'z') return static_cast<std::uint32_t>(c - 'a');
    if (c >= 'A' && c <= 'Z') return static_cast<std::uint32_t>(c - 'A');
    if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c - '0') + 26;
    return std::nullopt;
}

char digit_char(std::uint32_t d) {
    return d < 26 ? static_cast<char>('a' + d) : static_cast<char>('0' + (d - 26));
}

// Clamps k - bias to 1..26. The comparisons come before the subtraction, which would wrap for k
// below bias.
std::uint32_t threshold(std::uint32_t k, std::uint32_t bias) {
    if (k <= bias) return kTMin;
    if (k >= bias + kTMax) return kTMax;
    return k - bias;
}

bool is_scalar_value(std::uint32_t c) { return c <= kMaxCodePoint && !(c >= 0xD800 && c <= 0xDFFF); }

}  // namespace

std::optional<std::u32string> punycode_decode(std::string_view input) {
    std::u32string output;
    std::size_t position = 0;
    const std::size_t delimiter = input.rfind('-');
    // A hyphen at index 0 is not a delimiter, so it is read as a digit and fails.
    if (delimiter != std::string_view::npos && delimiter > 0) {
        for (std::size_t i = 0; i < delimiter; ++i) {
            const auto c = static_cast<unsigned char>(input[i]);
            if (c >= 0x80) return std::nullopt;
            output.push_back(c);
        }
        position = delimiter + 1;
    }
    std::uint32_t n = kInitialN;
    std::uint32_t i = 0;
    std::uint32_t bias = kInitialBias;
    while (position < input.size()) {
        const std::uint32_t old_i = i;
        std::uint32_t w = 1;
        for (std::uint32_t k = kBase;; k += kBase) {
            if (position >= input.size()) return std::nullopt;
            const auto digit = digit_value(input[position++]);
            if (!digit) return std::nullopt;
            if (*digit > (kMaxInt - i) / w) return std::nullopt;
            i += *digit * w;
            const std::uint32_t t = threshold(k, bias);
            if (*digit < t) break;
            if (w > kMaxInt / (kBase - t)) return std::nullopt;
            w *= kBase - t;
        }
        const auto length = static_cast<std::uint32_t>(output.size() + 1);
        // i is incremented after every insertion, so old_i is 0 only for the first number.
        bias = adapt(i - old_i, length, old_i == 0);
        if (i / length > kMaxInt - n) return std::nullopt;
        // For bcher-kva the digits 10, 21, 0 give i = 10 + 21 * 35 = 745; with length 6, n becomes
        // 128 + 124 = 252 and i becomes 1, which puts U+00FC after the b.
        n += i / length;
        i %= length;
        if (!is_scalar_value(n)) return std::nullopt;
        output.insert(output.begin() + static_cast<std::ptrdiff_t>(i), static_cast<char32_t>(n));
        ++i;
    }
    return output;
}

std::optional<std::string> punycode_encode(std::u32string_view input) {
    std::string output;
    for (char32_t c : input) {
        if (c < 0x80) output.push_back(static_cast<char>(c));
    }
    const auto basic_count = static_cast<std::uint32_t>(output.size());
    std::uint32_t handled = basic_count;
    if (basic_count > 0) output.push_back('-');
    std::uint32_t n = kInitialN;
    std::uint32_t delta = 0;
    std::uint32_t bias = kInitialBias;
    const auto total = static_cast<std::uint32_t>(input.size());
    while (handled < total) {
        std::uint32_t m = kMaxInt;
        for (char32_t c : input) {
            if (c >= n && c < m) m = c;
        }
        if ((m - n) > (kMaxInt - delta) / (handled + 1)) return std::nullopt;
        // Skipping to m passes handled + 1 insertion positions for each code point value in
        // between. For U+00FC among five ASCII letters this is 124 * 6 = 744.
        delta += (m - n) * (handled + 1);
        n = m;
        for (char32_t c : input) {
            if (c < n) {
                if (delta == kMaxInt) return std::nullopt;
                ++delta;
            }
            if (c == n) {
                std::uint32_t q = delta;
                for (std::uint32_t k = kBase;; k += kBase) {
                    const std::uint32_t t = threshold(k, bias);
                    if (q < t) break;
                    output.push_back(digit_char(t + (q - t) % (kBase - t)));
                    q = (q - t) / (kBase - t);
                }
                output.push_back(digit_char(q));
                bias = adapt(delta, handled + 1, handled == basic_count);
                delta = 0;
                ++handled;
            }
        }
        ++delta;
        ++n;
    }
    return output;
}

}  // namespace brindlecove::url::detail
