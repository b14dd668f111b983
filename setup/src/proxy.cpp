#include "proxy.hpp"

#include <string>

#include "url/url.hpp"

namespace brindlecove {
namespace {

constexpr std::string_view kProxyShape = "an http:// URL of a host and a port is expected, or none";

// Windows PowerShell 5.1 runs on .NET Framework, whose HTTP stack reaches a proxy only over plain
// HTTP: every download through an https:// proxy would fail. The server's own connection is still
// TLS, tunnelled through the proxy.
constexpr std::string_view kProxyOverTls =
    "a proxy reached over TLS (https://) cannot be used: Windows PowerShell 5.1 on .NET Framework connects to a "
    "proxy only over plain HTTP; name it as http://host:port (the connection to the server stays encrypted "
    "through the proxy)";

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
    if (parsed->scheme() == "https") return std::unexpected(std::string(kProxyOverTls));
    if (parsed->scheme() != "http") return std::unexpected(std::string(kProxyShape));
    // A command line is visible to every user of the machine.
    if (!parsed->username().empty() || !parsed->password().empty()) {
        return std::unexpected(std::string(
            "a user name or password does not belong on a command line, which every user of the machine can read"));
    }
    const bool bare_path = parsed->pathname() == "/";
    if (!parsed->host() || parsed->host()->empty() || !bare_path || parsed->query() || parsed->fragment()) {
        return std::unexpected(std::string(kProxyShape));
    }
    const std::uint16_t port = parsed->port().value_or(url::default_port(parsed->scheme()).value_or(0));
    return parsed->scheme() + "://" + *parsed->host() + ":" + std::to_string(port);
}

std::expected<std::optional<std::string>, std::string> machine_proxy_url(std::string_view proxy) {
    // Each candidate keeps the server as written, for the message about a proxy over TLS.
    struct Candidate {
        std::string server;
        std::expected<std::string, std::string> url;
    };
    std::optional<Candidate> plain;
    std::optional<Candidate> secure;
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
        std::expected<std::string, std::string> url = proxy_option_url(server);
        const bool over_tls = !url && url.error() == kProxyOverTls;
        if (!over_tls && (!url || url->empty())) continue;
        if (scheme_key.empty() && !plain) plain = Candidate{server, std::move(url)};
        else if (scheme_key == "https" && !secure) secure = Candidate{server, std::move(url)};
    }
    const std::optional<Candidate>& chosen = secure ? secure : plain;
    if (!chosen) return std::nullopt;
    if (!chosen->url) {
        return std::unexpected("the machine's WinHTTP proxy " + chosen->server +
                               " is reached over TLS, which Windows PowerShell 5.1 on .NET Framework cannot do: set it "
                               "as host:port (netsh winhttp set proxy host:port), or run the setup with --proxy "
                               "http://host:port or --proxy none");
    }
    return *chosen->url;
}

std::vector<std::string> machine_proxy_bypass(std::string_view bypass) { return split_list(bypass); }

std::expected<std::optional<nlohmann::json>, std::string> proxy_request_member(
    const std::optional<std::string>& option, const std::optional<MachineProxy>& machine) {
    if (option) {
        const std::expected<std::string, std::string> url = proxy_option_url(*option);
        // The command line has been checked already; an unchecked one names no proxy.
        if (url) return nlohmann::json{{"source", "option"}, {"url", *url}};
        return std::nullopt;
    }
    if (!machine) return std::nullopt;
    const std::expected<std::optional<std::string>, std::string> url = machine_proxy_url(machine->proxy);
    if (!url) return std::unexpected(url.error());
    if (!*url) return std::nullopt;
    return nlohmann::json{{"bypass", machine_proxy_bypass(machine->bypass)}, {"source", "winhttp"}, {"url", **url}};
}

}  // namespace brindlecove
