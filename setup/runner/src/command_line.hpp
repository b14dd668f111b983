#pragma once

#include <string>
#include <variant>
#include <vector>

#include "error.hpp"

// The agent runner's command line: what the installation script and the service control
// manager pass to it.
namespace brindlecove::runner {

// "install --server-url <url>"; the enrollment token comes from the environment.
struct InstallCommand {
    std::string server_url;
    friend bool operator==(const InstallCommand&, const InstallCommand&) = default;
};

// "uninstall [--purge]".
struct UninstallCommand {
    bool purge = false;
    friend bool operator==(const UninstallCommand&, const UninstallCommand&) = default;
};

// The service control manager's start of the service process.
struct ServiceCommand {
    friend bool operator==(const ServiceCommand&, const ServiceCommand&) = default;
};

// "--help" anywhere: the text to print on standard output.
struct HelpCommand {
    std::string text;
    friend bool operator==(const HelpCommand&, const HelpCommand&) = default;
};

using Command = std::variant<InstallCommand, UninstallCommand, ServiceCommand, HelpCommand>;

// The hidden argument that makes the process run as the service.
inline constexpr std::string_view service_argument = "service";

// Parses the arguments after the program name. A rejected command line is a one-line error
// that never repeats an unexpected argument (it could be a secret typed in the wrong place).
[[nodiscard]] Result<Command> parse_command_line(const std::vector<std::string>& arguments);

}  // namespace brindlecove::runner
