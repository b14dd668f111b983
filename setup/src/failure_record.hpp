#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

// What a quiet run leaves in setup.log when it fails before the installation script could keep
// its own record: the script's form (a header, the failure line, the exit code), CRLF.
namespace brindlecove {

// "2027-01-05T10:00:00Z uninstall telegraf, setup 1.0.0", "Setup failed: ...", "Exit code 1.";
// without a kind the header names none. The chain's line breaks become blanks: one record, one
// failure line.
[[nodiscard]] std::string failure_record(std::chrono::system_clock::time_point when, std::string_view action,
                                         const std::optional<std::string>& agent, const Error& error,
                                         std::int32_t exit_code);

}  // namespace brindlecove
