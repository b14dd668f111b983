#include "command_line.hpp"

#include <CLI/CLI.hpp>

namespace brindlecove::runner {

namespace {

// Every rejection is one of these texts. The parser's own messages quote what they were given
// ("Could not convert: --purge = ..."), and the script copies a rejection into its log.
constexpr std::string_view no_command = "a command is required; expected install or uninstall";
constexpr std::string_view unknown_command = "unknown command; expected install or uninstall";
constexpr std::string_view url_required = "--server-url is required";
constexpr std::string_view url_needs_value = "--server-url requires a value";
constexpr std::string_view url_repeated = "--server-url is given more than once";
constexpr std::string_view purge_takes_no_value = "--purge takes no value";
constexpr std::string_view unexpected_argument = "unexpected argument";
constexpr std::string_view invalid_command_line = "invalid command line";

std::unexpected<Error> reject(std::string_view text) { return std::unexpected(Error(std::string(text))); }

bool is_command(std::string_view word) {
    return word == "install" || word == "uninstall" || word == service_argument;
}

bool is_help(std::string_view word) { return word == "--help" || word == "-h"; }

}  // namespace

Result<Command> parse_command_line(const std::vector<std::string>& arguments) {
    CLI::App app{"Installs, runs and removes the Brindlecove Agent service.", "brindlecove-agent"};
    app.require_subcommand(1);
    app.footer(
        "install reads the enrollment token from the environment variable "
        "BRINDLECOVE_ENROLLMENT_TOKEN; it is never taken from the command line.");

    // Every value given is collected, so that a repeated option is refused here rather than
    // one of its values silently winning.
    std::vector<std::string> server_urls;
    CLI::App* install = app.add_subcommand("install", "Install (or reconfigure) and start the service");
    install->add_option("--server-url", server_urls, "URL of the Brindlecove server's agent listener")
        ->required()
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->type_name("URL");

    bool purge = false;
    CLI::App* uninstall = app.add_subcommand("uninstall", "Stop and remove the service");
    uninstall->add_flag("--purge", purge, "Also delete the saved configuration and credentials")
        ->disable_flag_override();

    CLI::App* service = app.add_subcommand(std::string(service_argument), "Run as the service");
    service->group("");

    if (arguments.empty()) return reject(no_command);
    const std::string& first = arguments.front();
    if (!is_command(first) && !is_help(first)) return reject(first.starts_with('-') ? no_command : unknown_command);
    // The flag's parser would take "--purge=true" and repeat any other value in its message.
    for (const std::string& argument : arguments) {
        if (argument.starts_with("--purge=")) return reject(purge_takes_no_value);
    }

    // CLI11 takes the arguments last to first.
    std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        return HelpCommand{app.help()};
    } catch (const CLI::ExtrasError&) {
        return reject(unexpected_argument);
    } catch (const CLI::RequiredError&) {
        return reject(install->parsed() ? url_required : no_command);
    } catch (const CLI::ArgumentMismatch&) {
        return reject(install->parsed() ? url_needs_value : invalid_command_line);
    } catch (const CLI::ParseError&) {
        return reject(invalid_command_line);
    }

    if (install->parsed()) {
        if (server_urls.size() != 1) return reject(server_urls.empty() ? url_needs_value : url_repeated);
        return InstallCommand{server_urls.front()};
    }
    if (uninstall->parsed()) return UninstallCommand{purge};
    return ServiceCommand{};
}

}  // namespace brindlecove::runner
