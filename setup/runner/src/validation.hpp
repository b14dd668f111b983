#pragma once

#include <string_view>

#include "error.hpp"

// Checks on what the runner is told to store. Messages never repeat the checked text.
namespace brindlecove::runner {

inline constexpr std::string_view token_variable = "BRINDLECOVE_ENROLLMENT_TOKEN";
inline constexpr std::size_t max_token_length = 4096;
// No URL that a profile carries is longer than the profile's whole text.
inline constexpr std::size_t max_server_url_length = 12288;

// The agent listener URL as the installer profile allows it: the profile's own rule, so that
// the runner takes every URL of a valid profile and nothing else.
[[nodiscard]] Result<void> validate_server_url(std::string_view url);

// One to 4,096 ASCII letters, digits, hyphens and underscores.
[[nodiscard]] Result<void> validate_enrollment_token(std::string_view token);

}  // namespace brindlecove::runner
