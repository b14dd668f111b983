#pragma once

#include <optional>
#include <string>

#include "script_run.hpp"

namespace brindlecove {

// The question asked before an installation or a removal. The other operations run unattended
// (scheduled tasks, file writes) and have none.
[[nodiscard]] std::optional<std::string> confirmation_text(const ScriptRun& run);

}  // namespace brindlecove
