#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Standard Windows command-line quoting: what CommandLineToArgvW and the C runtime split back
// into exactly the same arguments.
namespace brindlecove {

// One argument after the program name.
[[nodiscard]] std::string quote_windows_argument(std::string_view argument);

// The program name (which the splitter reads without escapes) followed by the arguments.
[[nodiscard]] std::string windows_command_line(std::string_view program, std::span<const std::string> arguments);

// A command line with no quotation mark after its program name, split as CommandLineToArgvW
// splits it (program name first): without quotation marks every backslash is literal and only
// white space separates. Any other line gives nullopt, for the system's own splitter, which
// brings in the shell's DLLs: the minute watchdog's plain line needs none of them.
[[nodiscard]] std::optional<std::vector<std::wstring>> split_plain_command_line(std::wstring_view line);

}  // namespace brindlecove
