#pragma once

#include "error.hpp"
#include "script_run.hpp"
#include "system.hpp"
#include "tag/profile.hpp"

namespace brindlecove {

// The installation's ScriptRun from a profile that has been through the writer and reader.
[[nodiscard]] ScriptRun installation_run(const Profile& profile);

// Reads the profile from this executable's own file and builds the installation's ScriptRun.
Result<ScriptRun> prepare_installation(System& system);

}  // namespace brindlecove
