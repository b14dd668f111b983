/*
 * Checks the window titles shown while setup runs and after it ends. The running title depends on
 * the agent kind and uses its display name, such as "Elastic Agent" rather than the hyphenated
 * command line form. The finished title depends only on whether the exit code is zero.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "progress_titles.hpp"

namespace brindlecove {
namespace {

TEST(ProgressTitles, RunningTitleNamesTheAgent) {
    struct Case {
        AgentKind agent;
        const char* expected;
    };
    // A new agent kind needs a row here; the loop covers only the kinds that are listed.
    const Case cases[] = {
        {AgentKind::Telegraf, "Brindlecove Setup - Telegraf"},
        {AgentKind::Vector, "Brindlecove Setup - Vector"},
        {AgentKind::ElasticAgent, "Brindlecove Setup - Elastic Agent"},
        {AgentKind::BrindlecoveAgent, "Brindlecove Setup - Brindlecove Agent"},
        {AgentKind::Alloy, "Brindlecove Setup - Alloy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(running_title(c.agent), c.expected);
    }
}

TEST(ProgressTitles, FinishedTitleForEveryKindOfCode) {
    struct Case {
        const char* name;
        std::int32_t code;
        const char* expected;
    };
    // Only 0 counts as complete. Sign and size make no difference: 3, -1 and both ends of the
    // 32-bit range share one title, so a test such as "code > 0" would fail on the negative rows.
    const Case cases[] = {
        {"success", 0, "Brindlecove Setup - complete"},
        {"failure", 1, "Brindlecove Setup - needs attention"},
        {"rejected command line", 2, "Brindlecove Setup - needs attention"},
        {"script's own code", 3, "Brindlecove Setup - needs attention"},
        {"negative", -1, "Brindlecove Setup - needs attention"},
        {"crash status", static_cast<std::int32_t>(-1073741819), "Brindlecove Setup - needs attention"},
        {"largest", std::numeric_limits<std::int32_t>::max(), "Brindlecove Setup - needs attention"},
        {"smallest", std::numeric_limits<std::int32_t>::min(), "Brindlecove Setup - needs attention"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(finished_title(c.code), c.expected);
    }
}

}  // namespace
}  // namespace brindlecove
