#pragma once

#include <span>
#include <string>
#include <vector>

#include "system.hpp"

namespace brindlecove {

// The environment of a child that `launch` starts: the parent's entries ("NAME=value"), less
// the launch's removed variables, with its added variables set. Names compare as Windows compares
// them, without regard to case, so that "PsModulePath" goes as well as "PSModulePath". Entries
// whose name begins with "=" (a drive's current folder) stay as they are.
[[nodiscard]] std::vector<std::string> child_environment(std::span<const std::string> parent, const ProcessLaunch& launch);

}  // namespace brindlecove
