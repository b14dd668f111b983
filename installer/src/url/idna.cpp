/*
 * Converts domain names to their ASCII form under the nontransitional rules of UTS #46, with a
 * shortcut for names that are ASCII already. domain_to_ascii only lowercases those and sends the
 * rest through uts46_to_ascii, which maps, normalizes, splits, decodes, validates and finally
 * encodes the labels as Punycode. Whichever way was taken, domain_to_ascii then refuses an empty
 * result or a forbidden code point. The public functions at the end take UTF-8 and forward to the
 * ones in detail.
 */
#include "idna.hpp"

#include <algorithm>
#include <vector>

#include "host.hpp"
#include "normalization.hpp"
#include "punycode.hpp"
#include "unicode_data.hpp"
#include "utf8.hpp"

namespace brindlecove::url {
namespace detail {
namespace {

using unicode::BidiClass;
using unicode::IdnaStatus;
using unicode::JoiningType;

constexpr char32_t kZeroWidthNonJoiner = 0x200C;
constexpr char32_t kZeroWidthJoiner = 0x200D;
constexpr std::uint8_t kVirama = 9;

bool is_ascii(std::u32string_view s) {
    return std::all_of(s.begin(), s.end(), [](char32_t c) { return c < 0x80; });
}

// Compares lower case only, which works because map_domain has lowered the ASCII letters first. A
// label shorter than four characters simply does not match.
bool starts_with_ace_prefix(std::u32string_view label) { return label.substr(0, 4) == U"xn--"; }

std::u32string map_domain(std::u32string_view domain) {
    std::u32string out;
    out.reserve(domain.size());
    for (char32_t c : domain) {
        // ASCII: only the upper-case letters are mapped (UseSTD3ASCIIRules is false).
        if (c < 0x80) {
            out.push_back(ascii_lower(c));
            continue;
        }
        const unicode::IdnaEntry entry = unicode::idna_entry(c);
        switch (entry.status) {
            case IdnaStatus::Ignored:
                break;
            case IdnaStatus::Mapped:
                // A mapping to one code point is kept in single with mapping left empty. An empty
                // mapping therefore does not mean that the code point is dropped; that is the
                // Ignored status.
                if (entry.mapping.empty()) {
                    out.push_back(entry.single);
                } else {
                    out.append(entry.mapping);
                }
                break;
            default:
                // Valid, deviation (kept: nontransitional) and disallowed (caught by validation).
                out.push_back(c);
                break;
        }
    }
    return out;
}

// The labels are views, so the caller must keep the domain text alive while it uses them. Empty
// labels are kept, and an empty domain gives one empty label.
std::vector<std::u32string_view> split_labels(std::u32string_view domain) {
    std::vector<std::u32string_view> labels;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = domain.find(U'.', start);
        if (dot == std::u32string_view::npos) {
            labels.push_back(domain.substr(start));
            return labels;
        }
        labels.push_back(domain.substr(start, dot - start));
        start = dot + 1;
    }
}

// RFC 5892 appendix A.1 and A.2.
bool meets_contextj(std::u32string_view label) {
    for (std::size_t i = 0; i < label.size(); ++i) {
        const char32_t c = label[i];
        if (c != kZeroWidthNonJoiner && c != kZeroWidthJoiner) continue;
        // A virama directly before the joiner permits either kind. The zero width joiner has no
        // other permitted context, so it fails on the next line without one.
        if (i > 0 && unicode::combining_class(label[i - 1]) == kVirama) continue;
        if (c == kZeroWidthJoiner) return false;
        // (L|D) T* ZWNJ T* (R|D)
        std::size_t before = i;
        bool left = false;
        // Walk left over transparent characters to the first one that decides. Reaching the start
        // of the label leaves left false, and the loop to the right treats the end of the label
        // the same way.
        while (before > 0) {
            const JoiningType type = unicode::joining_type(label[--before]);
            if (type == JoiningType::T) continue;
            left = type == JoiningType::L || type == JoiningType::D;
            break;
        }
        bool right = false;
        for (std::size_t after = i + 1; after < label.size(); ++after) {
            const JoiningType type = unicode::joining_type(label[after]);
            if (type == JoiningType::T) continue;
            right = type == JoiningType::R || type == JoiningType::D;
            break;
        }
        if (!left || !right) return false;
    }
    return true;
}

// UTS #46 validity criteria for nontransitional processing, without the Bidi rule.
// Labels cut from the normalized text at full stops are NFC already; decoded ones may not be.
bool meets_validity_criteria(std::u32string_view label, bool decoded) {
    // Empty labels pass, so "a..b" is not refused for its empty middle label. An empty result of
    // Punycode decoding is refused by uts46_to_ascii itself.
    if (label.empty()) return true;
    if (decoded && !is_nfc(label)) return false;
    // With CheckHyphens false only the ACE prefix itself is reserved.
    if (starts_with_ace_prefix(label)) return false;
    if (label.find(U'.') != std::u32string_view::npos) return false;
    // A label may not begin with a combining mark, which would attach itself to the full stop or
    // other text before it.
    if (unicode::is_mark(label.front())) return false;
    for (char32_t c : label) {
        if (c < 0x80) continue;  // every ASCII code point left after mapping is valid
        const IdnaStatus status = unicode::idna_entry(c).status;
        if (status != IdnaStatus::Valid && status != IdnaStatus::Deviation) return false;
    }
    return meets_contextj(label);
}

bool is_rtl_class(BidiClass b) { return b == BidiClass::R || b == BidiClass::AL || b == BidiClass::AN; }

// RFC 5893 section 2, for one non-empty label of a Bidi domain name.
bool meets_bidi_rule(std::u32string_view label) {
    // The first character sets the direction of the whole label and must be a letter class. A
    // label such as "1a" therefore fails in a Bidi domain, though it is fine elsewhere. The label
    // must not be empty, which the caller checks.
    const BidiClass first = unicode::bidi_class(label.front());
    if (first != BidiClass::L && first != BidiClass::R && first != BidiClass::AL) return false;
    const bool rtl = first != BidiClass::L;
    bool has_en = false;
    bool has_an = false;
    BidiClass last = first;
    for (char32_t c : label) {
        const BidiClass b = unicode::bidi_class(c);
        switch (b) {
            case BidiClass::EN: case BidiClass::ES: case BidiClass::CS: case BidiClass::ET:
            case BidiClass::ON: case BidiClass::BN: case BidiClass::NSM:
                break;
            case BidiClass::L:
                if (rtl) return false;
                break;
            case BidiClass::R: case BidiClass::AL: case BidiClass::AN:
                // Arabic digits count as right-to-left here, so a left-to-right label may not
                // contain them, while European digits are accepted in both directions.
                if (!rtl) return false;
                break;
            default:
                return false;
        }
        has_en = has_en || b == BidiClass::EN;
        has_an = has_an || b == BidiClass::AN;
        // Nonspacing marks are passed over, so the ending test looks at the last character that is
        // not a mark.
        if (b != BidiClass::NSM) last = b;
    }
    if (rtl) {
        // A right-to-left label may use European or Arabic digits, but not both.
        if (has_en && has_an) return false;
        return last == BidiClass::R || last == BidiClass::AL || last == BidiClass::EN || last == BidiClass::AN;
    }
    return last == BidiClass::L || last == BidiClass::EN;
}

}  // namespace

// Returns nullopt if any label fails. An empty domain gives an empty string here; refusing it is
// left to domain_to_ascii.
std::optional<std::string> uts46_to_ascii(std::u32string_view domain) {
    // Processing: map, normalize, break into labels, convert and validate.
    const std::u32string normalized = to_nfc(map_domain(domain));
    std::vector<std::u32string> labels;
    // A failure is only noted, and the loop goes on through the remaining labels. Nothing is
    // returned from them once this is set.
    bool error = false;
    for (std::u32string_view label : split_labels(normalized)) {
        if (starts_with_ace_prefix(label)) {
            // Punycode is written in ASCII alone, so a prefixed label with other characters left
            // after mapping cannot be decoded.
            if (!is_ascii(label)) {
                error = true;
                labels.emplace_back(label);
                continue;
            }
            auto decoded = punycode_decode(encode_utf8(label.substr(4)));
            if (!decoded) {
                error = true;
                labels.emplace_back(label);
                continue;
            }
            // Punycode that decodes to nothing or to plain ASCII was not needed. "xn--abc-" would
            // decode to "abc" and give that label a second spelling, so it is refused.
            if (decoded->empty() || is_ascii(*decoded)) error = true;
            if (!meets_validity_criteria(*decoded, true)) error = true;
            // The decoded form is kept so that the Bidi check sees the real characters; the label
            // is encoded again at the end.
            labels.push_back(std::move(*decoded));
        } else {
            if (!meets_validity_criteria(label, false)) error = true;
            labels.emplace_back(label);
        }
    }
    if (error) return std::nullopt;

    // One right-to-left character anywhere puts every non-empty label under the Bidi rule,
    // including the ASCII ones. This must wait until all labels are decoded, since Punycode hides
    // such characters. The comparison with kFirstRightToLeft spares lower code points the class
    // lookup.
    const bool bidi_domain = std::any_of(labels.begin(), labels.end(), [](const std::u32string& label) {
        return std::any_of(label.begin(), label.end(),
                           [](char32_t c) { return c >= unicode::kFirstRightToLeft && is_rtl_class(unicode::bidi_class(c)); });
    });
    if (bidi_domain) {
        for (const std::u32string& label : labels) {
            if (!label.empty() && !meets_bidi_rule(label)) return std::nullopt;
        }
    }

    std::string result;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (i > 0) result.push_back('.');
        // ASCII labels are copied as they are; only the others need Punycode and the prefix.
        if (is_ascii(labels[i])) {
            result += encode_utf8(labels[i]);
            continue;
        }
        const auto encoded = punycode_encode(labels[i]);
        if (!encoded) return std::nullopt;
        result += "xn--";
        result += *encoded;
    }
    return result;
}

std::optional<std::string> domain_to_ascii(std::u32string_view domain) {
    std::string result;
    if (is_ascii(domain)) {
        // ASCII domains are only lowercased: browsers accept ASCII labels that
        // ToASCII rejects (bogus "xn--" labels), and the standard follows them.
        result.reserve(domain.size());
        for (char32_t c : domain) result.push_back(static_cast<char>(ascii_lower(c)));
    } else {
        auto ascii = uts46_to_ascii(domain);
        if (!ascii) return std::nullopt;
        result = std::move(*ascii);
    }
    // A non-empty input can end up empty, for instance when it consists only of soft hyphens,
    // which the mapping drops.
    if (result.empty()) return std::nullopt;
    for (char c : result) {
        // The result is tested, not the input, because mapping can produce forbidden characters:
        // U+2100 becomes "a/c", and its slash would otherwise end up inside the host.
        if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) return std::nullopt;
    }
    return result;
}

}  // namespace detail

std::optional<std::string> domain_to_ascii(std::string_view domain) {
    return detail::domain_to_ascii(detail::decode_utf8(domain));
}

// Has no shortcut for ASCII, unlike domain_to_ascii: an ASCII label with a bogus "xn--" prefix is
// refused here. Forbidden code points are not tested for, so a caller that needs a URL host should
// use domain_to_ascii.
std::optional<std::string> uts46_to_ascii(std::string_view domain) {
    return detail::uts46_to_ascii(detail::decode_utf8(domain));
}

std::string_view unicode_version() noexcept { return detail::unicode::kUnicodeVersion; }

}  // namespace brindlecove::url
