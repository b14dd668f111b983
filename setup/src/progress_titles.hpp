#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tag/agent_kind.hpp"

namespace brindlecove {

inline constexpr std::string_view kSetupCaption = "Brindlecove Setup";

// "Brindlecove Setup - " and the agent's display name, while the script runs.
[[nodiscard]] std::string running_title(AgentKind agent);

// "...complete" for 0, "...needs attention" for every other code, negative ones included.
[[nodiscard]] std::string finished_title(std::int32_t exit_code);

}  // namespace brindlecove
