#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "error.hpp"

// What the elevated start of this executable is given: the process's own arguments, forwarded
// unquoted. Only a small character set is forwarded, so the joined text needs no quoting and each
// argument reaches the elevated instance unchanged.
namespace brindlecove {

// Added by the relaunch to the forwarded arguments, so that an instance it started and that is
// still not elevated does not relaunch again.
inline constexpr std::string_view kRelaunchedOption = "--relaunched";

// True when every character is an ASCII letter, an ASCII digit or "-". An empty argument passes.
[[nodiscard]] bool is_forwardable_argument(std::string_view argument);

// Checks every argument, then joins them with single blanks: the parameter text of the elevated
// start. Fails with "unsupported elevation argument" at the first character outside the set.
[[nodiscard]] Result<std::string> elevation_parameters(std::span<const std::string> arguments);

// The error for a start that the shell refused, or that the user declined (1223).
[[nodiscard]] Error elevation_refused(std::uint32_t system_code);

}  // namespace brindlecove
