/*
 * Checks the decision whether anybody could see a window, made from two facts that may each be
 * unknown: the visibility of the window station and the session number. Session 0 or an invisible
 * station is enough for a no. A failed query, given as nullopt, never counts against showing
 * windows, so two failed queries give true.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "window_visibility.hpp"

namespace brindlecove {
namespace {

TEST(WindowVisibility, SessionZeroAndHiddenStationsAreQuiet) {
    struct Case {
        std::string name;
        std::optional<bool> station_visible;
        std::optional<std::uint32_t> session;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"session 0, visible station", true, 0u, false},
        {"session 1, visible station", true, 1u, true},
        {"session 2, visible station", true, 2u, true},
        {"session 1, invisible station", false, 1u, false},
        {"session 0, invisible station", false, 0u, false},
        {"station query failed, session 1", std::nullopt, 1u, true},
        {"station query failed, session 0", std::nullopt, 0u, false},
        {"session query failed, visible station", true, std::nullopt, true},
        {"session query failed, invisible station", false, std::nullopt, false},
        {"both queries failed", std::nullopt, std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(windows_visible_in(c.station_visible, c.session), c.expected);
    }
}

}  // namespace
}  // namespace brindlecove
