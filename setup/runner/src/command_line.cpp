/*
 * Turns the argument list into one Command value or a one-line error. CLI11 does the parsing and
 * fills local variables, from which the matching command is built afterwards. Its parse exceptions
 * are converted here, so callers deal only with the Result.
 */
#include "command_line.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>

namespace brindlecove::runner {

namespace {

// CLI11 rejects with exceptions; they stay inside this file.
std::string usage_message(const CLI::ParseError& error) {
    // An ExtrasError's own text lists the stray arguments, so a fixed phrase takes its place.
    if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr) return "unexpected argument";
    std::string text = error.what();
    // One line, whatever the parser rendered.
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

}  // namespace

Result<Command> parse_command_line(const std::vector<std::string>& arguments) {
    CLI::App app{"Installs, runs and removes the Brindlecove Agent service.", "brindlecove-agent"};
    app.require_subcommand(1);
    app.footer(
        "install reads the enrollment token from the environment variable "
        "BRINDLECOVE_ENROLLMENT_TOKEN; it is never taken from the command line.");

    // CLI11 keeps a reference to this variable and writes to it during parse, so it must outlive
    // that call; purge below works the same way.
    std::string server_url;
    CLI::App* install = app.add_subcommand("install", "Install (or reconfigure) and start the service");
    install->add_option("--server-url", server_url, "URL of the Brindlecove server's agent listener")
        ->required()
        ->type_name("URL");

    bool purge = false;
    CLI::App* uninstall = app.add_subcommand("uninstall", "Stop and remove the service");
    uninstall->add_flag("--purge", purge, "Also delete the saved configuration and credentials");

    CLI::App* service = app.add_subcommand(std::string(service_argument), "Run as the service");
    // An empty group name keeps the subcommand out of the help text while it still parses.
    service->group("");

    // A first word that names no command gets a plainer message than the parser's.
    if (!arguments.empty() && !arguments.front().starts_with('-') && arguments.front() != "install" &&
        arguments.front() != "uninstall" && arguments.front() != service_argument) {
        return std::unexpected(Error("unknown command; expected install or uninstall"));
    }

    // CLI11 takes the arguments last to first.
    std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
    // CallForHelp derives from ParseError, so its handler has to come first or a help request
    // would be reported as an error.
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        return HelpCommand{app.help()};
    } catch (const CLI::ParseError& error) {
        return std::unexpected(Error(usage_message(error)));
    }

    // Exactly one subcommand is required, so when neither of these was parsed it was the service.
    if (install->parsed()) return InstallCommand{server_url};
    if (uninstall->parsed()) return UninstallCommand{purge};
    return ServiceCommand{};
}

}  // namespace brindlecove::runner
