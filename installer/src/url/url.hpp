#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindlecove::url {

namespace detail {
class Parser;
}

// A URL record of the WHATWG URL Standard, as the basic URL parser produces it.
class Url {
public:
    // Scheme without the trailing ':', lower case.
    [[nodiscard]] const std::string& scheme() const noexcept { return scheme_; }
    [[nodiscard]] const std::string& username() const noexcept { return username_; }
    [[nodiscard]] const std::string& password() const noexcept { return password_; }
    // The serialized host (IPv6 in brackets), or nullopt for a null host.
    [[nodiscard]] const std::optional<std::string>& host() const noexcept { return host_; }
    // nullopt also when the port is the scheme's default (it is never stored then).
    [[nodiscard]] std::optional<std::uint16_t> port() const noexcept { return port_; }
    [[nodiscard]] bool has_opaque_path() const noexcept { return opaque_path_.has_value(); }
    // Path segments; empty for a URL with an opaque path.
    [[nodiscard]] const std::vector<std::string>& path_segments() const noexcept { return path_; }
    // nullopt when null; an empty string when present but empty ("?" alone).
    [[nodiscard]] const std::optional<std::string>& query() const noexcept { return query_; }
    [[nodiscard]] const std::optional<std::string>& fragment() const noexcept { return fragment_; }

    // http, https, ws, wss, ftp and file.
    [[nodiscard]] bool is_special() const noexcept;

    // The URL serializer's output.
    [[nodiscard]] std::string href() const;
    // The URL path serializer's output.
    [[nodiscard]] std::string pathname() const;
    // The ASCII serialization of the URL's origin ("null" for an opaque origin).
    [[nodiscard]] std::string origin() const;

    // The getters of the standard's URL API, for tools and conformance tests.
    [[nodiscard]] std::string protocol() const;
    [[nodiscard]] std::string hostname() const { return host_.value_or(std::string{}); }
    [[nodiscard]] std::string host_and_port() const;
    [[nodiscard]] std::string port_text() const;
    [[nodiscard]] std::string search() const;
    [[nodiscard]] std::string hash() const;

private:
    friend class detail::Parser;
    std::string scheme_;
    std::string username_;
    std::string password_;
    std::optional<std::string> host_;
    std::optional<std::uint16_t> port_;
    std::optional<std::string> opaque_path_;
    std::vector<std::string> path_;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
};

// The basic URL parser without state override; nullopt is failure.
std::optional<Url> parse(std::string_view input, const Url* base = nullptr);

// The scheme's default port, if it is a special scheme that has one.
std::optional<std::uint16_t> default_port(std::string_view scheme) noexcept;

}  // namespace brindlecove::url
