/*
 * Turns the host part of a URL, given as code points, into its serialized text, or nullopt when it
 * is not a valid host. parse_host chooses the path: a bracketed host goes through parse_ipv6 and
 * serialize_ipv6, an opaque host is checked and percent-encoded, and anything else is
 * percent-decoded and passed to domain_to_ascii. ends_in_a_number then decides whether that result
 * is a domain or must pass parse_ipv4. The functions share no state, and the forbidden code point
 * tests also serve the domain conversion in idna.cpp.
 */
#include "host.hpp"

#include <cstddef>
#include <vector>

#include "idna.hpp"
#include "percent_encoding.hpp"
#include "utf8.hpp"

namespace brindlecove::url::detail {
namespace {

// Numbers beyond this are failures anyway; saturating keeps long digit runs from overflowing.
constexpr std::uint64_t kSaturated = std::uint64_t{1} << 40;

struct Ipv4Number {
    std::uint64_t value;
};

// The IPv4 number parser: decimal, 0x hex or 0-prefixed octal; empty after a prefix is 0.
std::optional<Ipv4Number> parse_ipv4_number(std::string_view input) {
    if (input.empty()) return std::nullopt;
    unsigned radix = 10;
    // The prefix tests need two characters, so a lone "0" stays decimal while "0x" becomes an
    // empty hex number with the value 0. In "08" the prefix selects octal, and the 8 then fails
    // the digit test.
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        input.remove_prefix(2);
        radix = 16;
    } else if (input.size() >= 2 && input[0] == '0') {
        input.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (char ch : input) {
        const auto c = static_cast<unsigned char>(ch);
        unsigned digit = 0;
        if (radix == 16 && is_ascii_hex_digit(c)) {
            digit = hex_value(c);
        } else if (is_ascii_digit(c) && static_cast<unsigned>(c - '0') < radix) {
            digit = static_cast<unsigned>(c - '0');
        } else {
            return std::nullopt;
        }
        value = value * radix + digit;
        // Capping after each digit keeps value * 16 + 15 far below 64 bits. The cap is above 2^32,
        // the largest limit parse_ipv4 applies, so a capped number is still refused there.
        if (value > kSaturated) value = kSaturated;
    }
    return Ipv4Number{value};
}

// The result has at least one part, so callers may use back() unchecked. A final dot yields an
// empty last part: "1.2." gives "1", "2" and "". The parts are views into the input and must not
// outlive it.
std::vector<std::string_view> split_on_dots(std::string_view input) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = input.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(input.substr(start));
            return parts;
        }
        parts.push_back(input.substr(start, dot - start));
        start = dot + 1;
    }
}

}  // namespace

bool is_forbidden_host_code_point(char32_t c) noexcept {
    switch (c) {
        case 0x00: case 0x09: case 0x0A: case 0x0D: case U' ': case U'#': case U'/':
        case U':': case U'<': case U'>': case U'?': case U'@': case U'[': case U'\\':
        case U']': case U'^': case U'|':
            return true;
        default:
            return false;
    }
}

// Adds the percent sign, the remaining control characters and DEL to the host set. A percent sign
// can survive decoding: "%2541" becomes "%41", which is refused here instead of being decoded a
// second time.
bool is_forbidden_domain_code_point(char32_t c) noexcept {
    return is_forbidden_host_code_point(c) || c <= 0x1F || c == U'%' || c == 0x7F;
}

bool ends_in_a_number(std::string_view input) {
    std::vector<std::string_view> parts = split_on_dots(input);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    // All digits is enough, even if the number does not parse. "foo.09" is bad octal but still
    // counts as a number, so parse_host sends it to parse_ipv4 and fails instead of accepting it
    // as a domain.
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) {
        return true;
    }
    return parse_ipv4_number(last).has_value();
}

// Accepts one to four numbers, where the last one fills all the bytes the others leave. "1.2.3"
// gives (1 << 24) + (2 << 16) + 3, which is 1.2.0.3. One trailing dot is ignored.
std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
    std::vector<std::string_view> parts = split_on_dots(input);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    numbers.reserve(parts.size());
    for (std::string_view part : parts) {
        const auto number = parse_ipv4_number(part);
        if (!number) return std::nullopt;
        numbers.push_back(number->value);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return std::nullopt;
    }
    const std::size_t limit_bits = 8 * (5 - numbers.size());
    if (numbers.back() >= (std::uint64_t{1} << limit_bits)) return std::nullopt;
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        address += numbers[i] << (8 * (3 - i));
    }
    return static_cast<std::uint32_t>(address);
}

// Fills the pieces from left to right and remembers in compress where the pieces after "::" begin.
// They are moved to the end once their number is known.
std::optional<Ipv6Address> parse_ipv6(std::u32string_view input) {
    Ipv6Address address{};
    std::size_t piece_index = 0;
    std::optional<std::size_t> compress;
    std::size_t pointer = 0;
    const auto at = [&](std::size_t i) -> char32_t { return i < input.size() ? input[i] : U'\0'; };
    const auto eof = [&] { return pointer >= input.size(); };

    if (!eof() && at(pointer) == U':') {
        if (at(pointer + 1) != U':') return std::nullopt;
        pointer += 2;
        // Piece 0 stays zero, so "::" stands for at least one zero piece and compress is 1.
        ++piece_index;
        compress = piece_index;
    }
    while (!eof()) {
        // Stops a ninth piece before anything is written past the end of the array.
        if (piece_index == 8) return std::nullopt;
        // The colon after a piece was consumed with that piece, so a colon here is the second of
        // "::". Only one is allowed, since two would leave the lengths of the gaps ambiguous.
        if (at(pointer) == U':') {
            if (compress) return std::nullopt;
            ++pointer;
            ++piece_index;
            compress = piece_index;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        while (length < 4 && !eof() && is_ascii_hex_digit(at(pointer))) {
            value = value * 0x10 + hex_value(at(pointer));
            ++pointer;
            ++length;
        }
        if (!eof() && at(pointer) == U'.') {
            if (length == 0) return std::nullopt;
            // The digits before the dot were read as hex, so step back and read them again as
            // decimal. The IPv4 tail fills two pieces, so it may start at piece 6 at the latest.
            pointer -= length;
            if (piece_index > 6) return std::nullopt;
            unsigned numbers_seen = 0;
            while (!eof()) {
                std::optional<unsigned> ipv4_piece;
                if (numbers_seen > 0) {
                    if (at(pointer) == U'.' && numbers_seen < 4) {
                        ++pointer;
                    } else {
                        return std::nullopt;
                    }
                }
                if (eof() || !is_ascii_digit(at(pointer))) return std::nullopt;
                while (!eof() && is_ascii_digit(at(pointer))) {
                    const auto number = static_cast<unsigned>(at(pointer) - U'0');
                    if (!ipv4_piece) {
                        ipv4_piece = number;
                    } else if (*ipv4_piece == 0) {
                        return std::nullopt;
                    } else {
                        ipv4_piece = *ipv4_piece * 10 + number;
                    }
                    if (*ipv4_piece > 255) return std::nullopt;
                    ++pointer;
                }
                // Two numbers share a piece: for 1.2 it holds 1 first, then 1 * 0x100 + 2 =
                // 0x0102. The index moves on after the second and fourth number.
                address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
            }
            if (numbers_seen != 4) return std::nullopt;
            break;
        }
        if (!eof() && at(pointer) == U':') {
            ++pointer;
            // A single colon at the end, as in "1:", has no piece after it. In "1::" another colon
            // follows, and the top of the loop handles it.
            if (eof()) return std::nullopt;
        } else if (!eof()) {
            return std::nullopt;
        }
        address[piece_index] = static_cast<std::uint16_t>(value);
        ++piece_index;
    }
    if (compress) {
        // Swap the pieces after the gap to the end, last one first, which leaves zeros in their
        // place. For "::1" compress is 1 and piece_index 2, so one swap moves the value from piece
        // 1 to piece 7.
        std::size_t swaps = piece_index - *compress;
        piece_index = 7;
        while (piece_index != 0 && swaps > 0) {
            std::swap(address[piece_index], address[*compress + swaps - 1]);
            --piece_index;
            --swaps;
        }
    } else if (piece_index != 8) {
        return std::nullopt;
    }
    return address;
}

// The percent sign is not among the refused code points, so existing escapes pass this check.
// Nothing is decoded or lowercased on this path.
std::optional<std::string> parse_opaque_host(std::u32string_view input) {
    for (char32_t c : input) {
        if (is_forbidden_host_code_point(c)) return std::nullopt;
    }
    return percent_encode(input, EncodeSet::C0Control);
}

std::string serialize_ipv4(std::uint32_t address) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((address >> shift) & 0xFFu);
        if (shift != 0) out.push_back('.');
    }
    return out;
}

std::string serialize_ipv6(const Ipv6Address& address) {
    // Compress the first longest run of two or more zero pieces.
    std::optional<std::size_t> compress;
    // Starting at 1 keeps a lone zero piece out, and the strict comparison keeps the earlier of
    // equal runs: 1:0:0:2:0:0:3:4 becomes 1::2:0:0:3:4.
    std::size_t best = 1;
    for (std::size_t i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > best) {
            best = j - i;
            compress = i;
        }
        i = j;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    bool ignore_zero = false;
    for (std::size_t i = 0; i < 8; ++i) {
        if (ignore_zero && address[i] == 0) continue;
        ignore_zero = false;
        if (compress == i) {
            // The piece before the run has already written its colon, so one more completes "::".
            // At the very start both are needed.
            out += (i == 0) ? "::" : ":";
            ignore_zero = true;
            continue;
        }
        const std::uint16_t piece = address[i];
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned nibble = (piece >> shift) & 0xFu;
            // Leading zero digits are dropped, but the last digit is written regardless, so a zero
            // piece outside the run appears as "0".
            if (nibble != 0 || started || shift == 0) {
                out.push_back(kHex[nibble]);
                started = true;
            }
        }
        if (i != 7) out.push_back(':');
    }
    return out;
}

std::optional<std::string> parse_host(std::u32string_view input, bool is_opaque) {
    if (!input.empty() && input.front() == U'[') {
        if (input.size() < 2 || input.back() != U']') return std::nullopt;
        const auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) return std::nullopt;
        std::string out = "[";
        out.append(serialize_ipv6(*address));
        out.push_back(']');
        return out;
    }
    if (is_opaque) return parse_opaque_host(input);
    // Decoding comes before the domain conversion so that escaped and plain spellings of a name
    // give the same host.
    const std::u32string domain = decode_utf8(percent_decode(encode_utf8(input)));
    auto ascii_domain = domain_to_ascii(domain);
    if (!ascii_domain) return std::nullopt;
    // Tested on the converted text, so full-width digits, which are mapped to ASCII, count too.
    // From here there is no way back to a domain: "1.2.3.4.5" fails, while "0x7f.1" becomes
    // 127.0.0.1.
    if (ends_in_a_number(*ascii_domain)) {
        const auto address = parse_ipv4(*ascii_domain);
        if (!address) return std::nullopt;
        return serialize_ipv4(*address);
    }
    return ascii_domain;
}

}  // namespace brindlecove::url::detail
