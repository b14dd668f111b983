#pragma once

#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace brindlecove {

// What a valid command line asks for. Text values are kept exactly as written; paths exactly as
// the system delivered them.
struct Cli {
    bool quiet = false;
    bool console = false;
    std::optional<std::string> uninstall;
    bool purge = false;
    std::optional<std::string> activate;
    std::optional<std::string> watch;
    std::optional<std::string> write_uninstaller;
    std::optional<std::string> extract_runner;
    // The script's folder walks: the folder to delete and the plain files in it to keep, the
    // folder to protect.
    std::optional<std::string> remove_tree;
    std::vector<std::string> keep;
    std::optional<std::string> secure_tree;
    // The value of --proxy, already checked (see proxy_option_url).
    std::optional<std::string> proxy;
    // Set by the elevated relaunch on the instance it starts.
    bool relaunched = false;

    bool operator==(const Cli&) const = default;
};

struct HelpRequest {
    std::string text;
    bool operator==(const HelpRequest&) const = default;
};

struct VersionRequest {
    std::string text;
    bool operator==(const VersionRequest&) const = default;
};

struct CommandLineError {
    std::string message;  // the parser's own message
    bool operator==(const CommandLineError&) const = default;
};

using ParseOutcome = std::variant<Cli, HelpRequest, VersionRequest, CommandLineError>;

// "1.0.0 (<12 hex digits>)".
[[nodiscard]] std::string version_text();

// The process's argument list, program path first. Prints nothing.
[[nodiscard]] ParseOutcome parse_command_line(std::span<const std::string> arguments);

// Whether "--quiet" or "--console" is written among the arguments (program path first) before
// any "--": a rejected command line then cannot have been meant for a window either.
[[nodiscard]] bool asks_for_no_window(std::span<const std::string> arguments);

}  // namespace brindlecove
