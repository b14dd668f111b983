#include "agent_url.hpp"

#include <algorithm>
#include <string>

#include "url/unicode_data.hpp"
#include "url/url.hpp"
#include "url/utf8.hpp"

namespace brindlecove {

namespace {

constexpr bool is_forbidden_url_character(char32_t c) {
    const bool control = c <= 0x1F || (c >= 0x7F && c <= 0x9F);
    // Unicode White_Space (the control characters among them are covered above).
    const bool white_space = c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
                             c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
    return control || white_space || c == U'"' || c == U'%' || c == U'\\';
}

bool url_text_is_clean(std::string_view text) {
    std::u32string code_points;
    if (!url::detail::decode_utf8_strict(text, code_points)) return false;
    return std::none_of(code_points.begin(), code_points.end(), is_forbidden_url_character);
}

// Format characters (bidi overrides and isolates, zero-width characters, tags) are invisible or
// reorder the text around them, so a URL holding one can show as a different server in the
// confirmation the user checks.
bool has_format_character(std::string_view text) {
    std::u32string code_points;
    if (!url::detail::decode_utf8_strict(text, code_points)) return false;
    return std::ranges::any_of(code_points, url::detail::unicode::is_format);
}

}  // namespace

AgentUrlCheck check_agent_url(std::string_view text) {
    if (has_format_character(text)) return AgentUrlCheck::Unparsable;
    const auto parsed = url::parse(text);
    if (!parsed) return AgentUrlCheck::Unparsable;

    const auto& host = parsed->host();
    const bool loopback = host && (*host == "localhost" || *host == "127.0.0.1" || *host == "[::1]");
    const bool scheme_ok = parsed->scheme() == "https" || (parsed->scheme() == "http" && loopback);
    const bool components_ok = parsed->username().empty() && parsed->password().empty() && host.has_value() &&
                               !parsed->query().has_value() && !parsed->fragment().has_value();
    if (!scheme_ok || !components_ok || !url_text_is_clean(text)) return AgentUrlCheck::NotAllowed;
    return AgentUrlCheck::Valid;
}

}  // namespace brindlecove
