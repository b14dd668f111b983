#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace brindlecove {

// Appends the record to setup.log in %ProgramData%\Brindlecove\<agent> (or in
// %ProgramData%\Brindlecove without a kind), as the installation script keeps its log.
Result<void> append_setup_log_win(const std::optional<std::string>& agent, std::string_view record);

}  // namespace brindlecove
