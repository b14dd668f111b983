#pragma once

#include <string>
#include <string_view>

#include "error.hpp"

namespace brindlecove::runner {

inline constexpr std::string_view service_name = "brindlecove-agent";
inline constexpr std::string_view service_display_name = "Brindlecove Agent";
inline constexpr std::string_view service_description =
    "Connects this machine to the Brindlecove monitoring service.";

// The service's command line (its ImagePath): the executable's full path in quotes, so that a
// path with blanks cannot be read as another program, then the service-mode argument. Nothing
// else ever goes on it.
[[nodiscard]] Result<std::string> service_command_line(std::string_view executable_path);

}  // namespace brindlecove::runner
