#pragma once

#include <string_view>

#include "error.hpp"

// Checks on what the runner is told to store. Messages never repeat the checked text.
namespace brindlecove::runner {

inline constexpr std::string_view token_variable = "BRINDLECOVE_ENROLLMENT_TOKEN";
inline constexpr std::size_t max_token_length = 4096;
inline constexpr std::size_t max_server_url_length = 2048;

// An absolute https URL, or http to localhost, 127.0.0.1 or [::1]; no credentials, no blanks
// or control characters, an optional decimal port.
[[nodiscard]] Result<void> validate_server_url(std::string_view url);

// One to 4,096 ASCII letters, digits, hyphens and underscores.
[[nodiscard]] Result<void> validate_enrollment_token(std::string_view token);

}  // namespace brindlecove::runner
