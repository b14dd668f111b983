#pragma once

#include "error.hpp"

namespace brindlecove::runner {

// Hands the process to the service control manager and runs the service until it is told to
// stop. Fails when the process was not started by the service control manager.
[[nodiscard]] Result<void> run_as_service();

}  // namespace brindlecove::runner
