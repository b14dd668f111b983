#pragma once

#include <string>

#include "agent_config.hpp"
#include "error.hpp"

// The agent's data directory, %ProgramData%\Brindlecove\brindlecove-agent: the only place that
// holds its configuration and enrollment token. Only LocalSystem and the Administrators group
// can open it (the protection of windows/file_tree_win.hpp), a link (any reparse point) on its
// path is refused rather than followed, and nothing inside it is walked through a link.
namespace brindlecove::runner {

[[nodiscard]] Result<std::wstring> data_directory_path();

// Creates or re-secures the directory, everything already inside it included, and replaces the
// configuration file.
[[nodiscard]] Result<void> save_config(const AgentConfig& config);

[[nodiscard]] Result<AgentConfig> load_config();

// Deletes the directory with everything in it. True when there was one to delete.
[[nodiscard]] Result<bool> purge_data_directory();

}  // namespace brindlecove::runner
