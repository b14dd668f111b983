#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// The one proxy of an installation: what the command line says, or else what the machine's
// WinHTTP setting says. The script falls back to the account's own proxy after that.
namespace brindlecove {

// The machine-wide WinHTTP proxy setting, as the system hands out its two strings.
struct MachineProxy {
    std::string proxy;   // "host:port", "http=h:p;https=h:p", ...
    std::string bypass;  // "host;*.suffix;<local>", ...
    bool operator==(const MachineProxy&) const = default;
};

// The value of --proxy: "none" gives an empty URL; an http URL of a host and a port gives
// "http://host:port". Anything else gives the message for the command line.
[[nodiscard]] std::expected<std::string, std::string> proxy_option_url(std::string_view text);

// The proxy that WinHTTP's setting names for an https server: the "https=" entry, else the
// entry for every scheme; none when neither is there or it is not a host and a port. A proxy
// reached over TLS is the message that says so.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> machine_proxy_url(std::string_view proxy);

// The bypass list's entries, in their order, as written.
[[nodiscard]] std::vector<std::string> machine_proxy_bypass(std::string_view bypass);

// The request's "proxy" member: the option's choice, else the machine's, else none at all; the
// message of a machine setting that cannot be used.
[[nodiscard]] std::expected<std::optional<nlohmann::json>, std::string> proxy_request_member(
    const std::optional<std::string>& option, const std::optional<MachineProxy>& machine);

}  // namespace brindlecove
