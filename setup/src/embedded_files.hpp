#pragma once

#include <string>

#include "error.hpp"
#include "system.hpp"

// The two files that the installation script asks this executable to write.
namespace brindlecove {

// Writes the embedded agent runner, whole, to `path`.
Result<void> write_agent_runner(System& system, const std::string& path);

// Writes a copy of this executable's file whose installer profile is cleared.
Result<void> write_removal_copy(System& system, const std::string& path);

}  // namespace brindlecove
