#pragma once

#include <cstdint>

#include "error.hpp"
#include "progress_channel.hpp"
#include "tag/agent_kind.hpp"

namespace brindlecove {

// Shows the progress window on this thread until the user closes it; returns the run's exit code.
Result<std::int32_t> show_progress_window(AgentKind agent, ProgressReceiver receiver);

}  // namespace brindlecove
