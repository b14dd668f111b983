#pragma once

#include <string_view>

// Values this system shares with the Brindlecove server. The server issues tokens with these
// prefixes; changing one here without the server breaks enrollment. The installation script
// carries the same values, and a test keeps the two in step.
namespace brindlecove::server {

// Prefix of the enrollment tokens that the server writes into installer profiles.
inline constexpr std::string_view kEnrollmentTokenPrefix = "bce_";

// Prefixes of the agent tokens in enroll responses: either collector prefix for Telegraf and
// Vector, and Alloy's own.
inline constexpr std::string_view kCollectorTokenPrefixes[] = {"bca_", "bcc_"};
inline constexpr std::string_view kAlloyTokenPrefix = "bcy_";

}  // namespace brindlecove::server
