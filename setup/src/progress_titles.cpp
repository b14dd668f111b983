/*
 * Builds the progress window's titles: the agent's display name during the run, the exit code's
 * verdict afterwards.
 */
#include "progress_titles.hpp"

namespace brindlecove {

std::string running_title(AgentKind agent) { return "Brindlecove Setup - " + std::string(display_name(agent)); }

std::string finished_title(std::int32_t exit_code) {
    return exit_code == 0 ? "Brindlecove Setup - complete" : "Brindlecove Setup - needs attention";
}

}  // namespace brindlecove
