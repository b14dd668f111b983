/*
 * Checks the step that turns an argument list into the one parameter text for an elevated start.
 * Arguments made up of ASCII letters, digits and hyphens pass and are joined with single blanks;
 * one other character anywhere refuses the whole list. Each table row holds its arguments and
 * either the joined text or nullptr, and one loop branches on that. A second test covers the error
 * text built from a Windows error code.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "elevation_args.hpp"

namespace brindlecove {
namespace {

struct Case {
    const char* name;
    std::vector<std::string> arguments;
    const char* expected;  // nullptr: refused
};

// Nothing is quoted, so an empty argument leaves only its separators: {"--watch", "", "vector"}
// becomes "--watch", two blanks, "vector". For the same reason {} and {""} give the same text.
const Case kCases[] = {
    {"no arguments give an empty text", {}, ""},
    {"removal in quiet mode", {"--uninstall", "telegraf", "--quiet"}, "--uninstall telegraf --quiet"},
    {"every allowed character", {"AZaz09-", "--purge"}, "AZaz09- --purge"},
    {"agent names with hyphens", {"--uninstall", "elastic-agent", "--console"}, "--uninstall elastic-agent --console"},
    {"an empty argument passes and keeps its blanks", {"--watch", "", "vector"}, "--watch  vector"},
    {"a single empty argument", {""}, ""},
    {"equals sign", {"--uninstall=telegraf"}, nullptr},
    {"blank inside an argument", {"--uninstall", "tele graf"}, nullptr},
    {"dot", {"--write-uninstaller", "setup.exe"}, nullptr},
    {"underscore", {"a_b"}, nullptr},
    {"colon", {"C:"}, nullptr},
    {"backslash", {"a\\b"}, nullptr},
    {"quotation mark", {"\"x\""}, nullptr},
    {"tab", {"a\tb"}, nullptr},
    {"non-ASCII letter", {"--uninstall", "t\xC3\xA9l\xC3\xA9graf"}, nullptr},
    {"right-to-left text", {"\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D"}, nullptr},
    {"character outside the BMP", {"\xF0\x9D\x84\x9E"}, nullptr},
    {"replacement character from invalid UTF-16", {"\xEF\xBF\xBD"}, nullptr},
    {"a bad argument after good ones", {"--uninstall", "vector", "--purge", "x=y"}, nullptr},
};

TEST(ElevationParameters, ChecksThenJoinsWithSingleBlanks) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const auto parameters = elevation_parameters(c.arguments);
        if (c.expected == nullptr) {
            ASSERT_FALSE(parameters.has_value());
            // Comparing the whole chain also fixes that the message does not repeat the refused
            // argument.
            EXPECT_EQ(parameters.error().message_chain(), "unsupported elevation argument");
        } else {
            ASSERT_TRUE(parameters.has_value()) << parameters.error().message_chain();
            EXPECT_EQ(*parameters, c.expected);
        }
    }
}

TEST(ElevationParameters, RefusalNamesTheDeclinedPromptsCode) {
    const std::string chain = elevation_refused(1223).message_chain();
    // Only the fixed start and the code at the end are compared; the system's wording between them
    // is left open.
    EXPECT_TRUE(chain.starts_with("Windows did not elevate setup: ")) << chain;
    EXPECT_TRUE(chain.ends_with(" (os error 1223)")) << chain;
}

}  // namespace
}  // namespace brindlecove
