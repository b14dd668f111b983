/*
 * Checks parse_command_line on whole argument lists and compares the outcome, which is parsed
 * options, a help text, a version text or an error. A helper puts a program path in front of each
 * list, and another reduces the outcome to a Kind that is asserted before the matching alternative
 * is read. Arguments count from left to right: the first help, version or bad argument decides,
 * while rules between options, such as --purge needing --uninstall, apply only once the list has
 * been read to its end. The help and version texts are checked separately for what users may and
 * may not see.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "build_info.hpp"
#include "command_line.hpp"

namespace brindlecove {
namespace {

// Names the four outcomes so that a table row can state one without building the text that a help,
// version or error outcome carries.
enum class Kind { Options, Help, Version, Error };

// Relies on the order of the alternatives in ParseOutcome: index 0 is the options, 1 help, 2
// version, and anything else counts as an error. Reordering the variant without this switch would
// make the tests read the wrong alternative.
Kind kind_of(const ParseOutcome& outcome) {
    switch (outcome.index()) {
        case 0: return Kind::Options;
        case 1: return Kind::Help;
        case 2: return Kind::Version;
        default: return Kind::Error;
    }
}

// The parser expects the program's own path as the first element, so it is added here and the rows
// list only what follows it. The path contains blanks and is never taken for a positional
// argument.
ParseOutcome parse(const std::vector<std::string>& args) {
    std::vector<std::string> all;
    all.reserve(args.size() + 1);
    all.emplace_back("C:\\Program Files\\Brindlecove\\setup.exe");
    for (const std::string& a : args) all.push_back(a);
    return parse_command_line(all);
}

// Starts from a default Cli and changes only what the lambda sets, so an expected value also says
// that every other option kept its default.
Cli with(auto change) {
    Cli cli;
    change(cli);
    return cli;
}

TEST(CommandLine, OutcomesOfArgumentLists) {
    struct Case {
        std::string name;
        std::vector<std::string> input;
        Kind expected;
        // The initializers here and on the message let a row stop after its expected kind. For an
        // error row the options are not compared.
        Cli cli{};
        std::string message{};  // for an error: the whole text, when the row fixes it
    };
    // The bytes ED A0 80 are what U+D800 would be in UTF-8, which strict UTF-8 forbids. The g
    // after them also ends the hex escape; a letter from a to f there would be read as part of it.
    const std::string invalid_text = "tele\xED\xA0\x80graf";  // a lone surrogate in WTF-8
    // Order decides several rows. With --help --bogus the help wins because the parser stops
    // there, with --bogus --help the error wins, and --purge --help still gives help because the
    // missing --uninstall is noticed only at the end. Path options accept bytes that are not
    // Unicode, while the values of --uninstall and --watch do not. A value given as its own
    // argument may not look like an option, but after an equals sign it may.
    const std::vector<Case> cases = {
        {"no arguments", {}, Kind::Options, Cli{}},
        {"quiet", {"--quiet"}, Kind::Options, with([](Cli& c) { c.quiet = true; })},
        {"console", {"--console"}, Kind::Options, with([](Cli& c) { c.console = true; })},
        {"uninstall then purge", {"--uninstall", "vector", "--purge"}, Kind::Options,
         with([](Cli& c) { c.uninstall = "vector"; c.purge = true; })},
        {"uninstall with equals", {"--uninstall=telegraf"}, Kind::Options,
         with([](Cli& c) { c.uninstall = "telegraf"; })},
        {"kind kept as written", {"--uninstall", "Telegraf"}, Kind::Options,
         with([](Cli& c) { c.uninstall = "Telegraf"; })},
        {"blank kept", {"--uninstall", "telegraf "}, Kind::Options, with([](Cli& c) { c.uninstall = "telegraf "; })},
        {"watch then quiet", {"--watch", "vector", "--quiet"}, Kind::Options,
         with([](Cli& c) { c.watch = "vector"; c.quiet = true; })},
        {"quiet then watch", {"--quiet", "--watch", "vector"}, Kind::Options,
         with([](Cli& c) { c.watch = "vector"; c.quiet = true; })},
        {"activate", {"--activate", "telegraf", "--quiet"}, Kind::Options,
         with([](Cli& c) { c.activate = "telegraf"; c.quiet = true; })},
        {"no options exclude each other", {"--uninstall", "telegraf", "--extract-runner", "C:\\a b\\agent.exe"},
         Kind::Options, with([](Cli& c) { c.uninstall = "telegraf"; c.extract_runner = "C:\\a b\\agent.exe"; })},
        {"path kept without checks", {"--write-uninstaller", "C:\\x\\\xED\xA0\x80.exe"}, Kind::Options,
         with([](Cli& c) { c.write_uninstaller = "C:\\x\\\xED\xA0\x80.exe"; })},
        {"every option", {"--quiet", "--console", "--uninstall", "alloy", "--purge", "--activate", "vector", "--watch",
                          "vector", "--write-uninstaller", "u.exe", "--extract-runner", "r.exe"},
         Kind::Options, with([](Cli& c) {
             // All options together are accepted at this level; which one takes effect is decided
             // later by select_operation.
             c.quiet = c.console = c.purge = true;
             c.uninstall = "alloy";
             c.activate = c.watch = "vector";
             c.write_uninstaller = "u.exe";
             c.extract_runner = "r.exe";
         })},
        {"folder removal", {"--console", "--remove-tree", "C:\\Program Files\\Brindlecove\\vector"}, Kind::Options,
         with([](Cli& c) { c.console = true; c.remove_tree = "C:\\Program Files\\Brindlecove\\vector"; })},
        {"folder removal keeping files in their order", {"--keep", "setup.exe", "--remove-tree", "C:\\d", "--keep=a b.txt"},
         Kind::Options, with([](Cli& c) { c.remove_tree = "C:\\d"; c.keep = {"setup.exe", "a b.txt"}; })},
        {"folder protection", {"--secure-tree=C:\\ProgramData\\Brindlecove"}, Kind::Options,
         with([](Cli& c) { c.secure_tree = "C:\\ProgramData\\Brindlecove"; })},
        {"a name to keep without a folder to remove", {"--keep", "setup.exe"}, Kind::Error},
        {"a name to keep without its value", {"--remove-tree", "C:\\d", "--keep"}, Kind::Error},
        {"one name per --keep", {"--remove-tree", "C:\\d", "--keep", "a", "b"}, Kind::Error},
        {"relaunch marker", {"--quiet", "--relaunched"}, Kind::Options,
         with([](Cli& c) { c.quiet = c.relaunched = true; })},
        {"help", {"--help"}, Kind::Help},
        {"short help", {"-h"}, Kind::Help},
        {"version", {"--version"}, Kind::Version},
        {"short version", {"-V"}, Kind::Version},
        {"help then unknown", {"--help", "--bogus"}, Kind::Help},
        {"unknown then help", {"--bogus", "--help"}, Kind::Error},
        {"help then version", {"--help", "--version"}, Kind::Help},
        {"version then help", {"--version", "--help"}, Kind::Version},
        {"purge then help", {"--purge", "--help"}, Kind::Help},
        {"positional then version", {"extra", "-V"}, Kind::Error},
        {"purge alone", {"--purge"}, Kind::Error},
        {"unknown option", {"--bogus"}, Kind::Error},
        {"positional", {"telegraf"}, Kind::Error},
        {"short form of an option", {"-q"}, Kind::Error},
        {"value missing at the end", {"--uninstall"}, Kind::Error},
        {"value missing before an option", {"--activate", "--quiet"}, Kind::Error},
        {"text value not Unicode", {"--uninstall", invalid_text}, Kind::Error},
        {"text value not Unicode before help", {"--watch", invalid_text, "--help"}, Kind::Error},
        {"repeated value option", {"--uninstall", "vector", "--uninstall", "alloy"}, Kind::Error},
        {"separator", {"--"}, Kind::Error},

        // A flag is true by being present; a value after "=" never switches it on or off.
        {"flag with true", {"--quiet=true"}, Kind::Error, {}, "--quiet: a flag takes no value"},
        {"flag with zero", {"--quiet=0"}, Kind::Error, {}, "--quiet: a flag takes no value"},
        {"flag with nothing after equals", {"--quiet="}, Kind::Error, {}, "--quiet: a flag takes no value"},
        {"flag switched off", {"--console=no", "--uninstall", "vector"}, Kind::Error, {},
         "--console: a flag takes no value"},
        {"purge switched off", {"--uninstall", "vector", "--purge=false"}, Kind::Error, {},
         "--purge: a flag takes no value"},
        {"help with a value", {"--help=1"}, Kind::Error, {}, "--help: a flag takes no value"},
        {"flag value before help", {"--purge=1", "--help"}, Kind::Error, {}, "--purge: a flag takes no value"},
        {"help before a flag value", {"--help", "--purge=1"}, Kind::Help},

        // Nothing after "=" is an empty value, as if given as its own argument.
        {"empty kind after equals", {"--uninstall="}, Kind::Options, with([](Cli& c) { c.uninstall = ""; })},
        {"empty kind as its own argument", {"--uninstall", ""}, Kind::Options, with([](Cli& c) { c.uninstall = ""; })},
        {"empty removal copy path", {"--write-uninstaller="}, Kind::Options,
         with([](Cli& c) { c.write_uninstaller = ""; })},
        {"empty runner path", {"--extract-runner=", "--quiet"}, Kind::Options,
         with([](Cli& c) { c.extract_runner = ""; c.quiet = true; })},
        {"value after equals that looks like an option", {"--uninstall=--quiet"}, Kind::Options,
         with([](Cli& c) { c.uninstall = "--quiet"; })},

        // The hidden options are named in their errors like the public ones.
        {"hidden option without its value", {"--activate"}, Kind::Error, {}, "--activate: 1 required ACTIVATE missing"},
        {"hidden option repeated", {"--activate", "vector", "--activate", "vector"}, Kind::Error, {},
         "--activate: At Most 1 required but received 2"},
        {"hidden path option repeated", {"--extract-runner", "a", "--extract-runner=b"}, Kind::Error, {},
         "--extract-runner: At Most 1 required but received 2"},
        {"hidden text value not Unicode", {"--watch", invalid_text}, Kind::Error, {},
         "--watch: value is not valid Unicode"},
        {"public option repeated", {"--uninstall", "vector", "--uninstall", "alloy"}, Kind::Error, {},
         "--uninstall: At Most 1 required but received 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ParseOutcome outcome = parse(c.input);
        // Has to be fatal: std::get below throws when the outcome holds another alternative.
        ASSERT_EQ(kind_of(outcome), c.expected);
        if (c.expected == Kind::Options) {
            // Compares the whole Cli, so an option that was set without being asked for fails the
            // row too.
            EXPECT_EQ(std::get<Cli>(outcome), c.cli);
        }
        if (c.expected == Kind::Error) {
            const std::string& message = std::get<CommandLineError>(outcome).message;
            EXPECT_FALSE(message.empty());
            // An empty text means that the row leaves the wording open; the message must still not
            // be empty.
            if (!c.message.empty()) {
                EXPECT_EQ(message, c.message);
            }
        }
    }
}

TEST(CommandLine, ErrorNamesTheFirstBadArgument) {
    // Three arguments could decide here: an unknown option, a --purge without --uninstall, and
    // --help. The leftmost one does, and its name must appear in the message.
    const ParseOutcome outcome = parse({"--bogus", "--purge", "--help"});
    ASSERT_EQ(kind_of(outcome), Kind::Error);
    EXPECT_NE(std::get<CommandLineError>(outcome).message.find("--bogus"), std::string::npos);
}

TEST(CommandLine, HelpListsThePublicOptionsOnly) {
    // Throws if the outcome is not a help request, which fails the test before any text is
    // searched.
    const std::string help = std::get<HelpRequest>(parse({"--help"})).text;
    for (const char* shown : {"brindlecove-setup", "Install and connect an agent to Brindlecove", "--quiet",
                              "Install without confirmation or a progress window (IT deployment)", "--console",
                              "Print progress to inherited stdout (diagnostics and automation)", "--uninstall UNINSTALL",
                              "Remove an agent installed by this bootstrapper", "--purge",
                              "Also remove the saved enrollment credentials", "--help", "-h", "--version", "-V"}) {
        SCOPED_TRACE(shown);
        EXPECT_NE(help.find(shown), std::string::npos);
    }
    // The words in capitals are value placeholders. --uninstall takes a value and shows UNINSTALL,
    // but a flag takes none, so QUIET, CONSOLE and PURGE must not appear. The search is
    // case-sensitive, so the public --quiet does not match QUIET.
    for (const char* hidden : {"--activate", "--watch", "--write-uninstaller", "--extract-runner", "--remove-tree", "--keep",
                               "--secure-tree", "--relaunched", "QUIET", "CONSOLE", "PURGE", "ACTIVATE"}) {
        SCOPED_TRACE(hidden);
        EXPECT_EQ(help.find(hidden), std::string::npos);
    }
    // The text comes without a final line break; a run of the setup prints it with exactly one.
    EXPECT_NE(help.back(), '\n');
}

TEST(CommandLine, VersionIsProductVersionAndBuildIdentifier) {
    const std::string version = std::get<VersionRequest>(parse({"-V"})).text;
    // Seven characters up to the parenthesis, twelve for the build identifier and one to close
    // make 20. It is fatal because substr below throws when the text is shorter than its start.
    ASSERT_EQ(version.size(), std::string("1.0.0 (").size() + 12 + 1);
    EXPECT_TRUE(version.starts_with("1.0.0 ("));
    EXPECT_TRUE(version.ends_with(")"));
    // The identifier changes between builds, so only its form is fixed: twelve hexadecimal digits
    // in lower case.
    for (const char c : version.substr(7, 12)) {
        EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << version;
    }
    // Ties the constant to the literals above. A new product version has to be changed here and in
    // the driver tests, which spell it out too.
    EXPECT_EQ(kProductVersion, "1.0.0");
}

}  // namespace
}  // namespace brindlecove
