#include "command_line.hpp"

#include <CLI/CLI.hpp>

#include <memory>
#include <vector>

#include "build_info.hpp"
#include "elevation_args.hpp"
#include "proxy.hpp"
#include "text.hpp"

namespace brindlecove {
namespace {

// The hidden options sit in a group of their own rather than the library's unnamed group: the
// library drops the name of an unnamed-group option from its error texts, and those texts reach
// the user.
constexpr const char* kHiddenGroup = "Hidden";

// The library's help, without the hidden group. The help text is trimmed at its end, so the
// separator the library writes before a group that turns out empty does not show.
class HelpFormatter : public CLI::Formatter {
public:
    std::string make_group(std::string group, bool is_positional, std::vector<const CLI::Option*> options) const override {
        if (group == kHiddenGroup) return {};
        return CLI::Formatter::make_group(std::move(group), is_positional, std::move(options));
    }
};

struct Parser {
    CLI::App app{"Install and connect an agent to Brindlecove", "brindlecove-setup"};
    Cli cli;
    std::string uninstall, activate, watch, write_uninstaller, extract_runner, proxy, remove_tree, secure_tree;
    CLI::Option* uninstall_option = nullptr;
    CLI::Option* activate_option = nullptr;
    CLI::Option* watch_option = nullptr;
    CLI::Option* write_uninstaller_option = nullptr;
    CLI::Option* extract_runner_option = nullptr;
    CLI::Option* proxy_option = nullptr;
    CLI::Option* remove_tree_option = nullptr;
    CLI::Option* secure_tree_option = nullptr;

    Parser() {
        // Text values must be Unicode; on Windows they arrive as WTF-8, which may hold lone
        // surrogates. Paths are never checked.
        const CLI::Validator unicode_text(
            [](std::string& value) -> std::string {
                return is_valid_utf8(value) ? std::string() : std::string("value is not valid Unicode");
            },
            "", "unicode");

        app.formatter(std::make_shared<HelpFormatter>());
        app.set_version_flag("-V,--version", version_text());
        // Flags take no value, so their value names (QUIET, CONSOLE, PURGE) never show; the
        // library would print them anyway, so they are left out.
        app.add_flag("--quiet", cli.quiet, "Install without confirmation or a progress window (IT deployment)");
        app.add_flag("--console", cli.console, "Print progress to inherited stdout (diagnostics and automation)");
        uninstall_option = app.add_option("--uninstall", uninstall, "Remove an agent installed by this bootstrapper")
                               ->type_name("UNINSTALL")
                               ->check(unicode_text);
        CLI::Option* purge = app.add_flag("--purge", cli.purge, "Also remove the saved enrollment credentials");
        const CLI::Validator proxy_url(
            [](std::string& value) -> std::string {
                const std::expected<std::string, std::string> url = proxy_option_url(value);
                return url ? std::string() : url.error();
            },
            "", "proxy");
        proxy_option = app.add_option("--proxy", proxy,
                                      "Proxy for the installation and its agent: http://host:port, or none to go direct")
                           ->type_name("PROXY")
                           ->check(unicode_text)
                           ->check(proxy_url);
        activate_option = app.add_option("--activate", activate)->type_name("ACTIVATE")->group(kHiddenGroup)->check(unicode_text);
        watch_option = app.add_option("--watch", watch)->type_name("WATCH")->group(kHiddenGroup)->check(unicode_text);
        write_uninstaller_option =
            app.add_option("--write-uninstaller", write_uninstaller)->type_name("WRITE_UNINSTALLER")->group(kHiddenGroup);
        extract_runner_option =
            app.add_option("--extract-runner", extract_runner)->type_name("EXTRACT_RUNNER")->group(kHiddenGroup);
        remove_tree_option = app.add_option("--remove-tree", remove_tree)->type_name("REMOVE_TREE")->group(kHiddenGroup);
        // One name per --keep, as often as there are names.
        app.add_option("--keep", cli.keep)
            ->type_name("KEEP")
            ->group(kHiddenGroup)
            ->expected(1)
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
            ->check(unicode_text)
            ->needs(remove_tree_option);
        secure_tree_option = app.add_option("--secure-tree", secure_tree)->type_name("SECURE_TREE")->group(kHiddenGroup);
        app.add_flag(std::string(kRelaunchedOption), cli.relaunched)->group(kHiddenGroup);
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
        cli.proxy = value(proxy_option, proxy);
        cli.remove_tree = value(remove_tree_option, remove_tree);
        cli.secure_tree = value(secure_tree_option, secure_tree);
        return cli;
    }

    std::string help() const {
        std::string text = app.help();
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }
};

// Where a left-to-right reading of the arguments stops first.
enum class StopKind { None, Help, Version, Unknown, MissingValue, FlagValue };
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
            const bool takes_value = option->get_items_expected_min() > 0;
            // A flag is true by being present: "--purge=false" or "--quiet=" must not be read
            // as anything, and the library would take some of them as a value for the flag.
            if (!takes_value && argument.find('=') != std::string::npos) return {StopKind::FlagValue, i};
            if (option == parser.app.get_help_ptr()) return {StopKind::Help, i};
            if (option == parser.app.get_version_ptr()) return {StopKind::Version, i};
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

// "--uninstall=" means an empty value, exactly like "--uninstall" followed by "". The library
// takes it for a missing value, so it gets the two-argument form; other values after "=" stay
// as they are, because a value that looks like an option must not become one.
std::vector<std::string> split_empty_values(const Parser& parser, std::span<const std::string> arguments) {
    std::vector<std::string> out;
    out.reserve(arguments.size() + 1);
    out.push_back(arguments.front());
    for (const std::string& argument : arguments.subspan(1)) {
        std::string name, value;
        if (argument.ends_with('=') && CLI::detail::split_long(argument, name, value) && value.empty()) {
            const CLI::Option* option = parser.app.get_option_no_throw("--" + name);
            if (option != nullptr && option->get_items_expected_min() > 0) {
                out.push_back("--" + name);
                out.emplace_back();
                continue;
            }
        }
        out.push_back(argument);
    }
    return out;
}

}  // namespace

std::string version_text() { return std::string(kProductVersion) + " (" + std::string(kBuildId) + ")"; }

ParseOutcome parse_command_line(std::span<const std::string> given) {
    static const std::string fallback_program = "brindlecove-setup";
    if (given.empty()) given = std::span<const std::string>(&fallback_program, 1);

    Parser probe;
    const std::vector<std::string> normalized = split_empty_values(probe, given);
    const std::span<const std::string> arguments(normalized);
    const std::span<const std::string> args = arguments.subspan(1);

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
        case StopKind::FlagValue: {
            if (auto error = prefix_error(arguments, stop.index, true)) return CommandLineError{*error};
            const std::string& argument = args[stop.index];
            return CommandLineError{argument.substr(0, argument.find('=')) + ": a flag takes no value"};
        }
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

bool asks_for_no_window(std::span<const std::string> arguments) {
    for (const std::string& argument : arguments.subspan(arguments.empty() ? 0 : 1)) {
        if (argument == "--") return false;
        if (argument == "--quiet" || argument == "--console") return true;
    }
    return false;
}

}  // namespace brindlecove
