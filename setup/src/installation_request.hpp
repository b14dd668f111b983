#pragma once

#include <optional>
#include <string>

#include "error.hpp"
#include "script_run.hpp"
#include "system.hpp"
#include "tag/profile.hpp"

namespace brindlecove {

// The installation's ScriptRun from a profile that has been through the writer and reader; the
// request's "proxy" member when there is one (see proxy_request_member).
[[nodiscard]] ScriptRun installation_run(const Profile& profile,
                                         const std::optional<nlohmann::json>& proxy = std::nullopt);

// Reads the profile from the bytes of this executable's own file (held, see hold_own_file) and
// builds the installation's ScriptRun, with the proxy of --proxy (checked already) or else the
// machine's WinHTTP proxy.
Result<ScriptRun> prepare_installation(System& system, const FileBytes& own_file,
                                       const std::optional<std::string>& proxy_option = std::nullopt);

}  // namespace brindlecove
