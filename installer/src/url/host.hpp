#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brindlecove::url::detail {

using Ipv6Address = std::array<std::uint16_t, 8>;

// The host parser: the serialized host (IPv6 in brackets), or nullopt on failure.
std::optional<std::string> parse_host(std::u32string_view input, bool is_opaque);

std::optional<std::uint32_t> parse_ipv4(std::string_view input);
std::optional<Ipv6Address> parse_ipv6(std::u32string_view input);
std::optional<std::string> parse_opaque_host(std::u32string_view input);

// True when the last label is all digits or a 0x hex number: the host must then be IPv4.
bool ends_in_a_number(std::string_view input);

std::string serialize_ipv4(std::uint32_t address);
std::string serialize_ipv6(const Ipv6Address& address);

bool is_forbidden_host_code_point(char32_t c) noexcept;
bool is_forbidden_domain_code_point(char32_t c) noexcept;

}  // namespace brindlecove::url::detail
