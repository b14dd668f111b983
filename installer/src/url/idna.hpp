#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brindlecove::url {

// The URL Standard's domain to ASCII with beStrict false: nullopt on failure.
// Input is UTF-8 (ill-formed sequences count as U+FFFD).
std::optional<std::string> domain_to_ascii(std::string_view domain);

// UTS #46 ToASCII with the URL Standard's options (CheckHyphens false, CheckBidi true,
// CheckJoiners true, UseSTD3ASCIIRules false, Transitional_Processing false,
// VerifyDnsLength false, IgnoreInvalidPunycode false): nullopt when an error was recorded.
std::optional<std::string> uts46_to_ascii(std::string_view domain);

// The Unicode version of the built-in tables.
std::string_view unicode_version() noexcept;

namespace detail {
std::optional<std::string> domain_to_ascii(std::u32string_view domain);
std::optional<std::string> uts46_to_ascii(std::u32string_view domain);
}  // namespace detail

}  // namespace brindlecove::url
