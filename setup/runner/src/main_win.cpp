// The agent runner: installs itself as the brindlecove-agent service, runs as that service, and
// removes it again.
#include <windows.h>

#include <string>
#include <variant>
#include <vector>

#include "command_line.hpp"
#include "commands_win.hpp"
#include "console_win.hpp"
#include "service_main_win.hpp"
#include "windows/text_win.hpp"

namespace {

constexpr int exit_success = 0;
constexpr int exit_failure = 1;
// Kept apart from exit_failure so that a caller can tell a command line that did not parse from a
// command that ran and failed.
constexpr int exit_usage = 2;

// Turns the outcome of an install or uninstall into one line of text and the process exit code.
int report(const brindlecove::Result<std::string>& outcome) {
    if (!outcome) {
        brindlecove::runner::write_error_line("brindlecove-agent: " + outcome.error().message_chain());
        return exit_failure;
    }
    brindlecove::runner::write_output_line(*outcome);
    return exit_success;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    // Before anything loads a DLL at run time: only from System32, never from the program's
    // own folder.
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
    using namespace brindlecove::runner;

    // Starts at 1 because argv[0] is the program name, which the parser is not given.
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) arguments.push_back(brindlecove::to_utf8(argv[i]));

    auto command = parse_command_line(arguments);
    if (!command) {
        write_error_line("brindlecove-agent: " + command.error().message_chain() + " (see --help)");
        return exit_usage;
    }
    if (const auto* help = std::get_if<HelpCommand>(&*command)) {
        std::string text = help->text;
        while (!text.empty() && text.back() == '\n') text.pop_back();
        write_output_line(text);
        return exit_success;
    }
    if (const auto* install = std::get_if<InstallCommand>(&*command)) return report(run_install(*install));
    if (const auto* uninstall = std::get_if<UninstallCommand>(&*command)) return report(run_uninstall(*uninstall));

    // Reached when the command is none of the three above. The call blocks until the service has
    // stopped, and fails at once when started from a console. An unreadable configuration still
    // ends in exit_success here, because service_main reports that to the service control manager
    // instead.
    if (auto served = run_as_service(); !served) {
        write_error_line("brindlecove-agent: " + served.error().message_chain());
        return exit_failure;
    }
    return exit_success;
}
