#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "windows_quoting.hpp"

namespace brindlecove {
namespace {

// The splitting rules of CommandLineToArgvW (and of the C runtime after the program name):
// white space separates; a quotation mark toggles quoting; 2n backslashes before a quotation
// mark give n backslashes and a toggle, 2n+1 give n backslashes and a literal mark; "" inside
// a quoted part gives a literal mark; other backslashes are literal. The program name is read
// up to the next quotation mark (quoted) or white space, without escapes.
std::vector<std::string> split_like_windows(std::string_view line) {
    std::vector<std::string> args;
    std::size_t i = 0;
    std::string program;
    if (i < line.size() && line[i] == '"') {
        ++i;
        while (i < line.size() && line[i] != '"') program += line[i++];
        if (i < line.size()) ++i;
    } else {
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') program += line[i++];
    }
    args.push_back(program);
    for (;;) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= line.size()) break;
        std::string arg;
        bool quoted = false;
        while (i < line.size()) {
            const char c = line[i];
            if (!quoted && (c == ' ' || c == '\t')) break;
            if (c == '\\') {
                std::size_t n = 0;
                while (i < line.size() && line[i] == '\\') {
                    ++n;
                    ++i;
                }
                if (i < line.size() && line[i] == '"') {
                    arg.append(n / 2, '\\');
                    if (n % 2 == 1) {
                        arg += '"';
                        ++i;
                    }
                } else {
                    arg.append(n, '\\');
                }
                continue;
            }
            if (c == '"') {
                if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
                    arg += '"';
                    i += 2;
                    continue;
                }
                quoted = !quoted;
                ++i;
                continue;
            }
            arg += c;
            ++i;
        }
        args.push_back(arg);
    }
    return args;
}

TEST(WindowsQuoting, QuotesOnlyWhatNeedsIt) {
    struct Case {
        std::string name;
        std::string input;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"plain", "-NoLogo", "-NoLogo"},
        {"empty", "", "\"\""},
        {"blank", "a b", "\"a b\""},
        {"quotation mark", "say \"hi\"", "\"say \\\"hi\\\"\""},
        {"trailing backslash", "C:\\dir name\\", "\"C:\\dir name\\\\\""},
        {"backslashes before a mark", "a\\\\\"b", "\"a\\\\\\\\\\\"b\""},
        {"backslashes alone", "C:\\a\\b", "C:\\a\\b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(quote_windows_argument(c.input), c.expected);
    }
}

TEST(WindowsQuoting, RoundTripsThroughTheWindowsSplitter) {
    const std::vector<std::vector<std::string>> lists = {
        {"-NoLogo", "-NoProfile", "-NonInteractive", "-OutputFormat", "Text", "-Command",
         "[Console]::InputEncoding = New-Object Text.UTF8Encoding($false); $envelope = "
         "[Microsoft.PowerShell.Commands.JsonObject]::ConvertFromJson([Console]::In.ReadToEnd(), [ref]$null); "
         "& ([ScriptBlock]::Create($envelope.script)) $envelope.request"},
        {""},
        {"", "", "x"},
        {"\"", "\\", "\\\"", "\\\\\"", "a\\", "a\\\\", "a b\\", "\t", "a\tb"},
        {"\"\"", "x\"\"y", "\"quoted\" tail", "ünïcödé text", "%PATH%", "^&|<>"},
    };
    for (const std::vector<std::string>& list : lists) {
        const std::string program = "C:\\Windows\\System32/WindowsPowerShell/v1.0/powershell.exe";
        const std::string line = windows_command_line(program, list);
        SCOPED_TRACE(line);
        std::vector<std::string> expected = list;
        expected.insert(expected.begin(), program);
        EXPECT_EQ(split_like_windows(line), expected);
    }
}

TEST(WindowsQuoting, ProgramPathWithBlanks) {
    const std::string line = windows_command_line("C:\\Program Files\\x\\powershell.exe", std::vector<std::string>{"a"});
    EXPECT_EQ(line, "\"C:\\Program Files\\x\\powershell.exe\" a");
}

// Lines without a quotation mark after the program name split as the system splits them; any
// other line is left to the system.
TEST(WindowsQuoting, SplitsPlainLinesAsTheSystemDoes) {
    for (const std::string line : {
             "\"C:\\Program Files\\Brindlecove\\vector\\setup.exe\" --watch vector",
             "setup.exe --console --activate telegraf",
             "setup.exe",
             "\"C:\\x y\\setup.exe\"",
             "setup.exe \t --proxy\t\thttp://proxy:8080   ",
             "C:\\a\\setup.exe C:\\trailing\\ \\\\server\\share",
         }) {
        SCOPED_TRACE(line);
        const std::optional<std::vector<std::wstring>> split = split_plain_command_line(std::wstring(line.begin(), line.end()));
        ASSERT_TRUE(split.has_value());
        std::vector<std::string> narrowed;
        for (const std::wstring& argument : *split) narrowed.emplace_back(argument.begin(), argument.end());
        EXPECT_EQ(narrowed, split_like_windows(line));
    }
    for (const std::wstring& line : {
             std::wstring(L"setup.exe --proxy \"http://a b\""),
             std::wstring(L"setup.exe a\\\" b"),
             std::wstring(L" setup.exe --watch vector"),
             std::wstring(L"\"C:\\x\\setup.exe"),
             std::wstring(L"\"C:\\x\\setup.exe\"--watch vector"),
             std::wstring(L""),
         }) {
        EXPECT_FALSE(split_plain_command_line(line).has_value());
    }
}

}  // namespace
}  // namespace brindlecove
