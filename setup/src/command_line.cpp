#include "command_line.hpp"

#include <CLI/CLI.hpp>

#include <memory>
#include <vector>

#include "build_info.hpp"
#include "text.hpp"

namespace brindlecove {
namespace {

struct Parser {
    CLI::App app{"Install and connect an agent to Brindlecove", "brindlecove-setup"};
    Cli cli;
    std::string uninstall, activate, watch, write_uninstaller, extract_runner;
    CLI::Option* uninstall_option = nullptr;
    CLI::Option* activate_option = nullptr;
    CLI::Option* watch_option = nullptr;
    CLI::Option* write_uninstaller_option = nullptr;
    CLI::Option* extract_runner_option = nullptr;

    Parser() {
        // Text values must be Unicode; on Windows they arrive as WTF-8, which may hold lone
        // surrogates. Paths are never checked.
        const CLI::Validator unicode_text(
            [](std::string& value) -> std::string {
                return is_valid_utf8(value) ? std::string() : std::string("value is not valid Unicode");
            },
            "", "unicode");

        app.set_version_flag("-V,--version", version_text());
        // Flags take no value, so their value names (QUIET, CONSOLE, PURGE) never show; the
        // library would print them anyway, so they are left out.
        app.add_flag("--quiet", cli.quiet, "Install without confirmation or a progress window (IT deployment)");
        app.add_flag("--console", cli.console, "Print progress to inherited stdout (diagnostics and automation)");
        uninstall_option = app.add_option("--uninstall", uninstall, "Remove an agent installed by this bootstrapper")
                               ->type_name("UNINSTALL")
                               ->check(unicode_text);
        CLI::Option* purge = app.add_flag("--purge", cli.purge, "Also remove the saved enrollment credentials");
        activate_option = app.add_option("--activate", activate)->type_name("ACTIVATE")->group("")->check(unicode_text);
        watch_option = app.add_option("--watch", watch)->type_name("WATCH")->group("")->check(unicode_text);
        write_uninstaller_option =
            app.add_option("--write-uninstaller", write_uninstaller)->type_name("WRITE_UNINSTALLER")->group("");
        extract_runner_option =
            app.add_option("--extract-runner", extract_runner)->type_name("EXTRACT_RUNNER")->group("");
        purge->needs(uninstall_option);
    }

    // Runs the library over the arguments; the program path goes first.
    void parse(std::span<const std::string> arguments) {
        std::vector<const char*> argv;
        argv.reserve(arguments.size());
        for (const std::string& a : arguments) argv.push_back(a.c_str());
        app.parse(static_cast<int>(argv.size()), argv.data());
    }

    Cli result() {
        const auto value = [](CLI::Option* option, std::string& text) -> std::optional<std::string> {
            if (option->count() == 0) return std::nullopt;
            return std::move(text);
        };
        cli.uninstall = value(uninstall_option, uninstall);
        cli.activate = value(activate_option, activate);
        cli.watch = value(watch_option, watch);
        cli.write_uninstaller = value(write_uninstaller_option, write_uninstaller);
        cli.extract_runner = value(extract_runner_option, extract_runner);
        return cli;
    }

    std::string help() const {
        std::string text = app.help();
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }
};

// Where a left-to-right reading of the arguments stops first.
enum class StopKind { None, Help, Version, Unknown, MissingValue };
struct Stop {
    StopKind kind = StopKind::None;
    std::size_t index = 0;  // into the arguments after the program path
};

bool looks_like_option(const Parser& parser, const std::string& argument) {
    std::string name, rest;
    if (argument == "--") return true;
    if (CLI::detail::split_long(argument, name, rest)) return true;
    if (CLI::detail::split_short(argument, name, rest)) {
        // The library takes "-5" as a value unless a "-5" option exists.
        if (name[0] >= '0' && name[0] <= '9') return parser.app.get_option_no_throw("-" + name) != nullptr;
        return true;
    }
    return false;
}

// The library checks help and version only after reading every argument, and unknown arguments
// after that; the command line is read strictly from left to right instead, so the first help
// request, version request or unreadable argument decides.
Stop find_stop(const Parser& parser, std::span<const std::string> args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& argument = args[i];
        std::string name, value;
        if (argument == "--") return {StopKind::Unknown, i};
        if (CLI::detail::split_long(argument, name, value)) {
            const CLI::Option* option = parser.app.get_option_no_throw("--" + name);
            if (option == nullptr) return {StopKind::Unknown, i};
            if (option == parser.app.get_help_ptr()) return {StopKind::Help, i};
            if (option == parser.app.get_version_ptr()) return {StopKind::Version, i};
            const bool takes_value = option->get_items_expected_min() > 0;
            if (takes_value && argument.find('=') == std::string::npos) {
                if (i + 1 >= args.size() || looks_like_option(parser, args[i + 1])) return {StopKind::MissingValue, i};
                ++i;
            }
            continue;
        }
        if (CLI::detail::split_short(argument, name, value)) {
            // Only the library's own -h and -V exist; they may be grouped ("-hV").
            for (const char letter : argument.substr(1)) {
                if (letter == 'h') return {StopKind::Help, i};
                if (letter == 'V') return {StopKind::Version, i};
                return {StopKind::Unknown, i};
            }
            continue;
        }
        return {StopKind::Unknown, i};
    }
    return {};
}

// Parses the program path and the first `count` arguments; returns the library's error, if
// any. A missing --uninstall for --purge is checked last by the library, so it is reported
// only by the full parse.
std::optional<std::string> prefix_error(std::span<const std::string> arguments, std::size_t count,
                                        bool ignore_requirements) {
    Parser parser;
    try {
        parser.parse(arguments.first(count + 1));
    } catch (const CLI::RequiresError& e) {
        if (!ignore_requirements) return std::string(e.what());
    } catch (const CLI::CallForHelp&) {
    } catch (const CLI::CallForVersion&) {
    } catch (const CLI::ParseError& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

}  // namespace

std::string version_text() { return std::string(kProductVersion) + " (" + std::string(kBuildId) + ")"; }

ParseOutcome parse_command_line(std::span<const std::string> arguments) {
    static const std::string fallback_program = "brindlecove-setup";
    if (arguments.empty()) arguments = std::span<const std::string>(&fallback_program, 1);
    const std::span<const std::string> args = arguments.subspan(1);

    Parser probe;
    const Stop stop = find_stop(probe, args);
    switch (stop.kind) {
        case StopKind::Help:
            if (auto error = prefix_error(arguments, stop.index, true)) return CommandLineError{*error};
            return HelpRequest{probe.help()};
        case StopKind::Version:
            if (auto error = prefix_error(arguments, stop.index, true)) return CommandLineError{*error};
            return VersionRequest{version_text()};
        case StopKind::Unknown:
            if (auto error = prefix_error(arguments, stop.index, true)) return CommandLineError{*error};
            return CommandLineError{CLI::ExtrasError(probe.app.get_name(), {args[stop.index]}).what()};
        case StopKind::MissingValue:
            if (auto error = prefix_error(arguments, stop.index + 1, true)) return CommandLineError{*error};
            return CommandLineError{"--" + args[stop.index].substr(2) + ": a value is required"};
        case StopKind::None:
            break;
    }

    Parser parser;
    try {
        parser.parse(arguments);
    } catch (const CLI::CallForHelp&) {
        return HelpRequest{parser.help()};
    } catch (const CLI::CallForVersion&) {
        return VersionRequest{version_text()};
    } catch (const CLI::ParseError& e) {
        return CommandLineError{e.what()};
    }
    return parser.result();
}

}  // namespace brindlecove
