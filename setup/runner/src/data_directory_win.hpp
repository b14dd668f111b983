#pragma once

#include <string>

#include "agent_config.hpp"
#include "error.hpp"

// The agent's data directory, %ProgramData%\Brindlecove\brindlecove-agent: the only place that
// holds its configuration and enrollment token. Only LocalSystem and the Administrators group
// can open it, and a link (any reparse point) on its path is refused rather than followed.
namespace brindlecove::runner {

// Owner BUILTIN\Administrators; full control for LocalSystem and Administrators, inherited by
// everything inside; nothing inherited from above.
inline constexpr wchar_t data_directory_security[] = L"O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

[[nodiscard]] Result<std::wstring> data_directory_path();

// Creates or re-secures the directory and replaces the configuration file in one step.
[[nodiscard]] Result<void> save_config(const AgentConfig& config);

[[nodiscard]] Result<AgentConfig> load_config();

// Deletes the directory with everything in it. True when there was one to delete.
[[nodiscard]] Result<bool> purge_data_directory();

}  // namespace brindlecove::runner
