#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brindlecove::url {

// A URL record of the WHATWG URL Standard, as the basic URL parser produces it.
class Url {
public:
    // Scheme without the trailing ':', lower case.
    [[nodiscard]] const std::string& scheme() const noexcept { return scheme_; }
    [[nodiscard]] const std::string& username() const noexcept { return username_; }
    [[nodiscard]] const std::string& password() const noexcept { return password_; }
    // The serialized host (IPv6 in brackets), or nullopt for a null host.
    [[nodiscard]] const std::optional<std::string>& host() const noexcept { return host_; }
    [[nodiscard]] std::optional<std::uint16_t> port() const noexcept { return port_; }
    // nullopt when null; an empty string when present but empty ("?" alone).
    [[nodiscard]] const std::optional<std::string>& query() const noexcept { return query_; }
    [[nodiscard]] const std::optional<std::string>& fragment() const noexcept { return fragment_; }

    // The URL serializer's output.
    [[nodiscard]] std::string href() const;

private:
    friend class Parser;
    std::string scheme_;
    std::string username_;
    std::string password_;
    std::optional<std::string> host_;
    std::optional<std::uint16_t> port_;
    // Implementation fills in the path (opaque or segment list) and the rest.
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
};

// The basic URL parser without state override; nullopt is failure.
std::optional<Url> parse(std::string_view input, const Url* base = nullptr);

}  // namespace brindlecove::url
