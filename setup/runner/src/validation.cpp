/*
 * Decides whether a server URL and an enrollment token are acceptable, without changing or
 * normalizing them. The URL check first refuses bad lengths and characters, then takes the text
 * apart from left to right: scheme, authority, host, port. Each step relies on the ones before it,
 * and every refusal gives the same message. The token check is a plain length and alphabet test.
 */
#include "validation.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

namespace brindlecove::runner {

namespace {

constexpr std::string_view url_message =
    "the server URL must be an https URL (http only to localhost, 127.0.0.1 or [::1]) without credentials";

// Spelled out as ranges so that the result does not depend on the C locale and bytes above 0x7F
// are refused.
bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Only text is lowered, so prefix must be given in lower case or it can never match a letter.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(),
                      [](char p, char t) { return p == ascii_lower(t); });
}

// Blanks, quotes, backslashes and control characters, including the C1 controls and the
// no-break space (UTF-8 C2 80 to C2 A0): no URL that the server hands out carries them.
bool has_forbidden_character(std::string_view url) {
    for (std::size_t i = 0; i < url.size(); ++i) {
        const auto byte = static_cast<unsigned char>(url[i]);
        if (byte <= 0x20 || byte == 0x7F || url[i] == '"' || url[i] == '\\') return true;
        // C2 is a lead byte, so the next byte decides: C2 A0 is refused, C2 A9 passes.
        if (byte == 0xC2 && i + 1 < url.size()) {
            const auto next = static_cast<unsigned char>(url[i + 1]);
            if (next >= 0x80 && next <= 0xA0) return true;
        }
    }
    return false;
}

bool valid_port(std::string_view port) {
    // Five digits at most keep value at 99999 or below, so the sum cannot overflow; 65535 passes
    // and 65536 does not.
    if (port.empty() || port.size() > 5) return false;
    std::uint32_t value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return value <= 65535;
}

// Compares the whole name, so "localhost.example" does not count. An IPv6 host must still have its
// brackets.
bool is_loopback_host(std::string_view host) {
    std::string lower(host);
    std::transform(lower.begin(), lower.end(), lower.begin(), ascii_lower);
    return lower == "localhost" || lower == "127.0.0.1" || lower == "[::1]";
}

}  // namespace

Result<void> validate_server_url(std::string_view url) {
    const auto fail = [] { return std::unexpected(Error(std::string(url_message))); };
    if (url.empty() || url.size() > max_server_url_length || has_forbidden_character(url)) return fail();

    bool plain_http = false;
    std::string_view rest;
    if (starts_with_ignoring_case(url, "https://")) {
        rest = url.substr(8);
    } else if (starts_with_ignoring_case(url, "http://")) {
        rest = url.substr(7);
        plain_http = true;
    } else {
        return fail();
    }

    // Ends at the first path, query or fragment mark, or takes all of rest when there is none. An
    // '@' later in the path is therefore no credential: "host/a@b" passes, "a@host" does not.
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.find('@') != std::string_view::npos) return fail();

    std::string_view host;
    std::string_view after_host;
    // A bracketed host holds colons of its own, so the port is looked for only after the bracket:
    // "[::1]:8080" splits into "[::1]" and ":8080".
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return fail();
        host = authority.substr(0, close + 1);
        after_host = authority.substr(close + 1);
    } else {
        const std::size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        after_host = colon == std::string_view::npos ? std::string_view{} : authority.substr(colon);
    }
    if (host.empty() || host == "[]") return fail();
    // Whatever follows the host must be a colon and a port, so "host:" and "[::1]x" are both
    // refused.
    if (!after_host.empty() && (after_host.front() != ':' || !valid_port(after_host.substr(1)))) return fail();
    // Must wait until the host has been split off, since the port plays no part in the comparison.
    if (plain_http && !is_loopback_host(host)) return fail();
    return {};
}

Result<void> validate_enrollment_token(std::string_view token) {
    const bool valid_characters = std::all_of(token.begin(), token.end(),
                                              [](char c) { return is_ascii_alnum(c) || c == '-' || c == '_'; });
    // all_of is true for an empty token, hence the separate test. The 4096 in the message is
    // written out and has to follow max_token_length.
    if (token.empty() || token.size() > max_token_length || !valid_characters) {
        return std::unexpected(Error("the enrollment token in " + std::string(token_variable) +
                                     " is invalid: it must be 1 to 4096 ASCII letters, digits, '-' or '_'"));
    }
    return {};
}

}  // namespace brindlecove::runner
