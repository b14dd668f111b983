#pragma once

#include <span>
#include <string>
#include <string_view>

// Standard Windows command-line quoting: what CommandLineToArgvW and the C runtime split back
// into exactly the same arguments.
namespace brindlecove {

// One argument after the program name.
[[nodiscard]] std::string quote_windows_argument(std::string_view argument);

// The program name (which the splitter reads without escapes) followed by the arguments.
[[nodiscard]] std::string windows_command_line(std::string_view program, std::span<const std::string> arguments);

}  // namespace brindlecove
