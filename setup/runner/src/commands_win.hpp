#pragma once

#include <string>

#include "command_line.hpp"
#include "error.hpp"

namespace brindlecove::runner {

// Each returns the line to print on success.
[[nodiscard]] Result<std::string> run_install(const InstallCommand& command);
[[nodiscard]] Result<std::string> run_uninstall(const UninstallCommand& command);

}  // namespace brindlecove::runner
