#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "command_line.hpp"
#include "error.hpp"
#include "platform.hpp"
#include "script_host.hpp"
#include "script_run.hpp"
#include "system.hpp"
#include "tag/agent_kind.hpp"

namespace brindlecove {

enum class OutputMode { Window, Quiet, Console };

// Everything the driver needs from the machine; the process entry wires in the real ones.
struct SetupPlatform {
    System& system;
    Elevation& elevation;
    Ui& ui;
};

[[nodiscard]] OutputMode output_mode(const Cli& cli) noexcept;
// The first present option by precedence; Install when none is.
[[nodiscard]] Operation select_operation(const Cli& cli) noexcept;

// Exactly the five JSON names, byte for byte.
Result<AgentKind> parse_agent_kind(std::string_view name);

// Vector's service, as the installation script names it; a test keeps the two in step.
inline constexpr std::string_view kVectorServiceName = "vector";

// Whether a watch run has anything for the script to do: the script acts only on a service in
// its start. A service manager that cannot be asked leaves the decision to the script.
[[nodiscard]] bool watch_needs_script(const Result<std::optional<ServiceState>>& state) noexcept;

// Console and quiet mode: "Setup failed: <chain>" on standard error; window mode: the error box.
void report_failure(SetupPlatform& platform, OutputMode mode, const Error& error);

// Console and quiet mode: receives until Finished and returns its code; prints the lines in
// console mode. A channel that closes without Finished is reported as a failure, and handed to
// the recorder too when there is one.
std::int32_t collect_progress(SetupPlatform& platform, OutputMode mode, ProgressReceiver receiver,
                              const HostFailureRecorder& record_failure = {});

// The whole run; its result is the process exit code.
std::int32_t run_setup(SetupPlatform& platform);

}  // namespace brindlecove
