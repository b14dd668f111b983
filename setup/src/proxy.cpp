#include "proxy.hpp"

#include <string>

#include "url/url.hpp"

namespace brindlecove {
namespace {

constexpr std::string_view kProxyShape = "an http:// or https:// URL of a host and a port is expected, or none";

bool is_separator(char c) { return c == ';' || c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::vector<std::string> split_list(std::string_view text) {
    std::vector<std::string> entries;
    std::size_t start = 0;
    // Runs one step past the text, so that its end closes the last entry as a separator would;
    // "a;;b" gives "a" and "b", since empty entries are skipped.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || is_separator(text[i])) {
            if (i > start) entries.emplace_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    return entries;
}

}  // namespace

std::expected<std::string, std::string> proxy_option_url(std::string_view text) {
    if (text == "none") return std::string();
    const std::optional<url::Url> parsed = url::parse(text);
    if (!parsed) return std::unexpected(std::string(kProxyShape));
    if (parsed->scheme() != "http" && parsed->scheme() != "https") return std::unexpected(std::string(kProxyShape));
    // A command line is visible to every user of the machine.
    if (!parsed->username().empty() || !parsed->password().empty()) {
        return std::unexpected(std::string(
            "a user name or password does not belong on a command line, which every user of the machine can read"));
    }
    const bool bare_path = parsed->pathname() == "/";
    // Only a host with an optional port passes, because the result is rebuilt from scheme, host
    // and port and would silently lose the rest.
    if (!parsed->host() || parsed->host()->empty() || !bare_path || parsed->query() || parsed->fragment()) {
        return std::unexpected(std::string(kProxyShape));
    }
    const std::uint16_t port = parsed->port().value_or(url::default_port(parsed->scheme()).value_or(0));
    return parsed->scheme() + "://" + *parsed->host() + ":" + std::to_string(port);
}

std::optional<std::string> machine_proxy_url(std::string_view proxy) {
    std::optional<std::string> plain;
    std::optional<std::string> secure;
    for (const std::string& entry : split_list(proxy)) {
        std::string server = entry;
        std::string scheme_key;
        const std::size_t equals = entry.find('=');
        if (equals != std::string::npos) {
            scheme_key = entry.substr(0, equals);
            server = entry.substr(equals + 1);
        }
        // WinHTTP takes a server without a scheme for a plain HTTP proxy.
        if (server.find("://") == std::string::npos) server = "http://" + server;
        const std::expected<std::string, std::string> url = proxy_option_url(server);
        if (!url || url->empty()) continue;
        // The first usable entry of each kind holds; one keyed "http" is neither and is ignored.
        if (scheme_key.empty() && !plain) plain = *url;
        if (scheme_key == "https" && !secure) secure = *url;
    }
    return secure ? secure : plain;
}

std::vector<std::string> machine_proxy_bypass(std::string_view bypass) { return split_list(bypass); }

std::optional<nlohmann::json> proxy_request_member(const std::optional<std::string>& option,
                                                   const std::optional<MachineProxy>& machine) {
    if (option) {
        // "none" gives an empty URL here and still makes a member, which keeps it apart from no
        // setting at all.
        const std::expected<std::string, std::string> url = proxy_option_url(*option);
        // The command line has been checked already; an unchecked one names no proxy.
        if (url) return nlohmann::json{{"source", "option"}, {"url", *url}};
        return std::nullopt;
    }
    if (!machine) return std::nullopt;
    const std::optional<std::string> url = machine_proxy_url(machine->proxy);
    if (!url) return std::nullopt;
    return nlohmann::json{{"bypass", machine_proxy_bypass(machine->bypass)}, {"source", "winhttp"}, {"url", *url}};
}

}  // namespace brindlecove
