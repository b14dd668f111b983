/*
 * Drives whole setup runs through run_setup against fakes of the system, the elevation and the
 * user interface, then reads from the fakes what the run did: exit code, output, windows,
 * relaunches, files and scripts started. Together the tests fix the order of a run: parse the
 * arguments, pick one operation, check its kind or the setup's own file, then check administrator
 * rights, and only then start the script with a JSON request on its standard input. A failing step
 * ends the run before the later ones. A bad command line exits with 2, other failures of the setup
 * with 1, and otherwise the script's exit code is passed on. The last tests feed collect_progress
 * directly through a channel.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "driver.hpp"
#include "embedded.hpp"
#include "failure_record.hpp"
#include "fakes.hpp"
#include "fixtures/fixtures.hpp"
#include "script_host.hpp"

namespace brindlecove {
namespace {

using testing::FakeElevation;
using testing::FakeSystem;
using testing::FakeUi;

// One run with fakes of its own, so two runs in the same test share no files, output or counters.
// Set the fakes up after construction and before go(), then read the results from them.
struct SetupRun {
    FakeSystem system;
    FakeElevation elevation;
    FakeUi ui;

    explicit SetupRun(std::vector<std::string> args) {
        // Appends instead of assigning, so that whatever FakeSystem already has in its argument
        // list stays in front of the test's arguments.
        system.args.insert(system.args.end(), args.begin(), args.end());
        // A removal copy's file: what a removal holds and hands its script.
        system.files[*system.path] = fixtures::signed_image_with_profile("");
    }
    std::int32_t go() {
        // The platform refers to the three fakes, which is why output and counters can be read
        // from this object once the run is over.
        SetupPlatform platform{system, elevation, ui};
        return run_setup(platform);
    }
    nlohmann::json request() {
        // Reads the input of the first script started. at() throws when none was, so a test that
        // expected a script fails here with an exception instead of reading past the end.
        const std::string& input = system.spawns.at(0).input;
        return nlohmann::json::parse(input).at("request");
    }
};

TEST(OperationSelection, FirstPresentOptionWins) {
    struct Case {
        std::string name;
        Cli input;
        Operation expected;
    };
    Cli all;
    all.write_uninstaller = "u";
    all.extract_runner = "r";
    all.remove_tree = "t";
    all.secure_tree = "s";
    all.uninstall = "vector";
    all.activate = "telegraf";
    all.watch = "vector";
    // Takes the options by value and clears the member that the pointer names, so the set it was
    // given stays as it was.
    const auto without = [](Cli cli, auto field) {
        cli.*field = std::nullopt;
        return cli;
    };
    // Each step removes the option that won the step before, so every set holds just the options
    // of lower rank. For example, no_copy still has six options set, and extract_runner, now the
    // highest, must decide.
    const Cli no_copy = without(all, &Cli::write_uninstaller);
    const Cli no_runner = without(no_copy, &Cli::extract_runner);
    const Cli no_removal = without(no_runner, &Cli::remove_tree);
    const Cli no_walk = without(no_removal, &Cli::secure_tree);
    const Cli no_uninstall = without(no_walk, &Cli::uninstall);
    const Cli no_activate = without(no_uninstall, &Cli::activate);
    const Cli none = without(no_activate, &Cli::watch);
    // Pairs each set with the option that should win in it. The last set has none of the seven
    // left and falls back to an installation.
    const std::vector<Case> cases = {
        {"removal copy", all, Operation::WriteRemovalCopy},   {"runner", no_copy, Operation::ExtractRunner},
        {"folder removal", no_runner, Operation::RemoveTree}, {"folder protection", no_removal, Operation::SecureTree},
        {"uninstall", no_walk, Operation::Uninstall},         {"activate", no_uninstall, Operation::Activate},
        {"watch", no_activate, Operation::Watch},             {"install", none, Operation::Install},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(select_operation(c.input), c.expected);
    }
}

TEST(OutputModes, FromTheTwoFlags) {
    Cli cli;
    EXPECT_EQ(output_mode(cli), OutputMode::Window);
    cli.quiet = true;
    EXPECT_EQ(output_mode(cli), OutputMode::Quiet);
    // Both flags are set now, and console wins over quiet. Clearing quiet afterwards must change
    // nothing.
    cli.console = true;
    EXPECT_EQ(output_mode(cli), OutputMode::Console);
    cli.quiet = false;
    EXPECT_EQ(output_mode(cli), OutputMode::Console);
}

TEST(AgentKinds, ExactNamesOnly) {
    for (const char* name : {"telegraf", "vector", "elastic-agent", "brindlecove-agent", "alloy"}) {
        SCOPED_TRACE(name);
        // Fatal, because the next line dereferences the result, which is valid only when it holds
        // a kind.
        ASSERT_TRUE(parse_agent_kind(name));
        EXPECT_EQ(json_name(*parse_agent_kind(name)), name);
    }
    // Names are neither trimmed nor folded to one case, and an underscore does not stand for a
    // hyphen. The parser hands such values on as written, so this is where they are refused.
    for (const char* name : {"Telegraf", "telegraf ", " vector", "", "elastic_agent", "TELEGRAF"}) {
        SCOPED_TRACE(name);
        ASSERT_FALSE(parse_agent_kind(name));
        EXPECT_EQ(parse_agent_kind(name).error().message(), "unknown agent kind");
    }
}

// These failures are found before the rights are looked at. A process without them would otherwise
// relaunch in the quiet rows or complain about missing rights in the console rows, and the user
// would meet an elevation prompt for a request that cannot succeed.
TEST(RunSetup, FailuresBeforeTheScriptRuns) {
    struct Case {
        std::string name;
        std::vector<std::string> input;
        std::int32_t expected_code;
        std::string expected_stderr;
    };
    const std::vector<Case> cases = {
        {"kind with capital", {"--console", "--uninstall", "Telegraf"}, 1, "Setup failed: unknown agent kind\n"},
        {"kind with blank", {"--quiet", "--uninstall", "telegraf "}, 1, "Setup failed: unknown agent kind\n"},
        {"activate alloy", {"--quiet", "--activate", "alloy"}, 1,
         "Setup failed: this agent activates through its own service\n"},
        {"activate unknown", {"--quiet", "--activate", "nope"}, 1, "Setup failed: unknown agent kind\n"},
        {"watch telegraf", {"--console", "--watch", "telegraf"}, 1,
         "Setup failed: only the Vector service needs a watchdog\n"},
        {"install without an image", {"--quiet"}, 1,
         "Setup failed: checking the setup executable's own file: The system cannot find the file specified. (os error 2)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetupRun run(c.input);
        // Removes the setup's own file as well. Only the installation row may notice; the others
        // must fail on their kind before the file is needed.
        run.system.files.clear();
        run.elevation.elevated = false;
        EXPECT_EQ(run.go(), c.expected_code);
        EXPECT_EQ(run.system.err, c.expected_stderr);
        EXPECT_EQ(run.system.out, "");
        EXPECT_EQ(run.elevation.relaunches, 0);
        // Exit code and message alone would not show that nothing was started, so the absence of a
        // script is checked on its own.
        EXPECT_TRUE(run.system.spawns.empty());
        EXPECT_TRUE(run.ui.error_boxes.empty());
    }
}

TEST(RunSetup, EmptyValueAfterEqualsActsAsAnEmptyArgument) {
    // The element type is std::string rather than a pointer to characters, so that the
    // concatenation below works.
    for (const std::string option : {"--uninstall", "--write-uninstaller", "--extract-runner"}) {
        SCOPED_TRACE(option);
        SetupRun joined({"--console", option + "="});
        SetupRun separate({"--console", option, ""});
        EXPECT_EQ(joined.go(), separate.go());
        EXPECT_EQ(joined.system.err, separate.system.err);
        EXPECT_TRUE(joined.ui.command_line_errors.empty());
        // Compares every file of the two fakes, so a file written under an empty path by only one
        // of the two forms would show up.
        EXPECT_EQ(joined.system.files, separate.system.files);
    }
    // Fixes the actual result for one option, since the loop only proves that the two forms agree.
    // The empty value counts as a kind that was given and is unknown; it does not turn the run
    // into an installation.
    SetupRun removal({"--quiet", "--uninstall="});
    EXPECT_EQ(removal.go(), 1);
    EXPECT_EQ(removal.system.err, "Setup failed: unknown agent kind\n");
}

TEST(RunSetup, WindowModeFailureGoesToTheErrorBox) {
    // With neither --quiet nor --console the run is in window mode. The box gets the bare message,
    // without the "Setup failed: " that standard error carries.
    SetupRun run({"--watch", "alloy"});
    EXPECT_EQ(run.go(), 1);
    EXPECT_EQ(run.ui.error_boxes, std::vector<std::string>{"only the Vector service needs a watchdog"});
    EXPECT_EQ(run.system.err, "");
}

// A failed parse yields no options to take an output mode from, so the wish for quiet or console
// has to be found in the raw arguments. It counts even after the bad argument, as in --bogus
// --console, but not with a value attached and not after the -- separator.
TEST(RunSetup, CommandLineErrorsGoToTheBoxOnlyWhereAWindowIsWanted) {
    struct Case {
        std::string name;
        std::vector<std::string> input;
        bool visible;
        bool box;
    };
    const std::vector<Case> cases = {
        {"quiet", {"--quiet", "--bogus"}, true, false},
        {"console", {"--console", "--purge"}, true, false},
        {"console after the error", {"--bogus", "--console"}, true, false},
        {"console with a value is not console", {"--console=no", "--uninstall", "vector"}, true, true},
        {"flag with a value", {"--uninstall", "vector", "--purge=false"}, true, true},
        {"quiet after the end of options", {"--", "--quiet"}, true, true},
        {"window mode", {"--bogus"}, true, true},
        {"window mode where nobody sees it", {"--bogus"}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetupRun run(c.input);
        // Stands for a session in which nobody could see or close a box; the error then goes to
        // standard error even in window mode.
        run.ui.visible = c.visible;
        // 2 is kept for command-line errors, so a caller can tell them from a setup that failed
        // with 1.
        EXPECT_EQ(run.go(), 2);
        EXPECT_EQ(run.ui.command_line_errors.size(), c.box ? 1u : 0u);
        EXPECT_EQ(run.system.out, "");
        if (c.box) {
            EXPECT_EQ(run.system.err, "");
        } else {
            EXPECT_FALSE(run.system.err.empty());
            // Exactly one line break at the end, whether or not the parser's message brought its
            // own.
            EXPECT_TRUE(run.system.err.ends_with("\n"));
            EXPECT_FALSE(run.system.err.ends_with("\n\n"));
        }
        EXPECT_EQ(run.ui.windows, 0);
        EXPECT_TRUE(run.system.spawns.empty());
    }
}

TEST(RunSetup, NobodyCanSeeAWindowSoTheRunIsQuiet) {
    SetupRun removal({"--uninstall", "vector"});
    // Turns window mode into a quiet run: no question that nobody could answer, no window, and the
    // script's output dropped. Its exit code of 3 still comes back.
    removal.ui.visible = false;
    removal.system.child.output = "hidden\n";
    removal.system.child.exit_code = 3;
    EXPECT_EQ(removal.go(), 3);
    EXPECT_TRUE(removal.ui.confirmations.empty());
    EXPECT_EQ(removal.ui.windows, 0);
    EXPECT_EQ(removal.system.out, "");
    EXPECT_EQ(removal.request(), (nlohmann::json{{"action", "uninstall"}, {"agent", "vector"}, {"purge", false}}));

    // Same session, but with a failure before the script: the message moves from the box to
    // standard error and gains its prefix.
    SetupRun failing({"--watch", "alloy"});
    failing.ui.visible = false;
    EXPECT_EQ(failing.go(), 1);
    EXPECT_TRUE(failing.ui.error_boxes.empty());
    EXPECT_EQ(failing.system.err, "Setup failed: only the Vector service needs a watchdog\n");
}

TEST(RunSetup, HelpAndVersionOnStandardOutput) {
    // --quiet does not silence a text that was asked for, and --bogus is never reached because the
    // parser stops at --help.
    SetupRun help({"--quiet", "--help", "--bogus"});
    EXPECT_EQ(help.go(), 0);
    EXPECT_TRUE(help.system.out.starts_with("Install and connect an agent to Brindlecove"));
    EXPECT_TRUE(help.system.out.ends_with("\n"));
    EXPECT_FALSE(help.system.out.ends_with("\n\n"));

    SetupRun version({"-V"});
    EXPECT_EQ(version.go(), 0);
    EXPECT_TRUE(version.system.out.starts_with("1.0.0 ("));
    // The digits only stand in for a twelve-character build identifier; the lengths are compared,
    // 21 characters with the line break, and not the text.
    EXPECT_EQ(version.system.out.size(), std::string("1.0.0 (123456789012)\n").size());
}

TEST(RunSetup, ConsoleModePrintsEveryLine) {
    SetupRun run({"--console", "--uninstall", "vector", "--activate", "telegraf"});
    // Three lines in three forms: one ended by CR LF, an empty one, and a last one without an end.
    // The carriage return is dropped, the empty line is kept, and the last line gets its line
    // break, which gives first, an empty line and third.
    run.system.child.output = "first\r\n\nthird";
    run.system.child.exit_code = 3;
    EXPECT_EQ(run.go(), 3);
    EXPECT_EQ(run.system.out, "first\n\nthird\n");
    EXPECT_EQ(run.system.err, "");
    // The arguments also name --activate telegraf. Only the removal reaches the script, and purge
    // is sent as false rather than left out.
    EXPECT_EQ(run.request(), (nlohmann::json{{"action", "uninstall"}, {"agent", "vector"}, {"purge", false}}));
    EXPECT_TRUE(run.ui.confirmations.empty());
    EXPECT_EQ(run.ui.windows, 0);
}

TEST(RunSetup, QuietModeDiscardsLines) {
    SetupRun run({"--quiet", "--activate", "vector"});
    run.system.child.output = "hidden\n";
    // Gives the script text on both of its output streams, since quiet mode has to drop both.
    run.system.child.error = "also hidden\n";
    EXPECT_EQ(run.go(), 0);
    EXPECT_EQ(run.system.out, "");
    EXPECT_EQ(run.system.err, "");
    EXPECT_EQ(run.request(), (nlohmann::json{{"action", "activate"}, {"agent", "vector"}}));
}

TEST(RunSetup, MissingPowerShellInConsoleMode) {
    SetupRun run({"--console", "--quiet", "--watch", "vector"});
    // Without a service in its start the watchdog would end with 0 and never try to start
    // PowerShell, so the spawn error below would go unseen.
    run.system.services["vector"] = ServiceState::StartPending;
    run.system.spawn_error = Error("The system cannot find the file specified. (os error 2)");
    EXPECT_EQ(run.go(), 1);
    // This failure appears on standard output, where the script's lines go in console mode, unlike
    // the refusals found before the script is due, which go to standard error.
    EXPECT_EQ(run.system.out,
              "Setup failed: starting Windows PowerShell 5.1: The system cannot find the file specified. (os error 2)\n");
    EXPECT_EQ(run.system.err, "");
}

TEST(RunSetup, RequestsOfTheMaintenanceOperations) {
    struct Case {
        std::string name;
        std::vector<std::string> input;
        nlohmann::json expected;
    };
    // Two rows name two operations in the opposite order to their rank, to show that the rank of
    // the options decides and not their position on the command line.
    const std::vector<Case> cases = {
        {"uninstall with purge", {"--quiet", "--uninstall", "alloy", "--purge"},
         {{"action", "uninstall"}, {"agent", "alloy"}, {"purge", true}}},
        {"uninstall wins over activate", {"--quiet", "--activate", "telegraf", "--uninstall", "vector"},
         {{"action", "uninstall"}, {"agent", "vector"}, {"purge", false}}},
        {"activate wins over watch", {"--quiet", "--watch", "vector", "--activate", "telegraf"},
         {{"action", "activate"}, {"agent", "telegraf"}}},
        {"watch", {"--quiet", "--watch", "vector"}, {{"action", "watch"}, {"agent", "vector"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetupRun run(c.input);
        // Only the watch row depends on this: the script is started for a service that is still
        // starting.
        run.system.services["vector"] = ServiceState::StartPending;
        EXPECT_EQ(run.go(), 0);
        EXPECT_EQ(run.request(), c.expected);
        if (c.expected.at("action") == "uninstall") {
            // A removal calls back for its folder walks: a copy of the file it holds, as an
            // installation's.
            ASSERT_EQ(run.system.callback_copies.size(), 1u);
            // The expected content is derived from the setup's own file as the fake still holds
            // it, so the copy must match that file's removal form and not merely exist.
            EXPECT_EQ(run.system.callback_copies[0].content,
                      testing::expected_removal_copy(run.system.files.at(*run.system.path)));
            EXPECT_TRUE(run.system.callback_copies[0].removed);
            // The script learns where to call back through one environment variable. Comparing the
            // whole list also proves that nothing else is passed this way.
            EXPECT_EQ(run.system.spawns[0].launch.added_variables,
                      (std::vector<EnvironmentVariable>{{"BRINDLECOVE_SETUP_EXE", testing::kCallbackCopyPath}}));
            continue;
        }
        // Activation and the watchdog, every minute, never call the setup back: no file is held
        // or copied, and the script is given no way to call back.
        EXPECT_TRUE(run.system.callback_copies.empty());
        EXPECT_TRUE(run.system.spawns[0].launch.added_variables.empty());
    }

    // A removal whose own file cannot be held runs no script.
    SetupRun unreadable({"--console", "--uninstall", "vector"});
    // Makes holding the setup's own file fail. The copy for the callback is made from the held
    // file, so the removal has to stop before PowerShell starts; only the system's error code is
    // looked for in the message.
    unreadable.system.hold_error = Error("The process cannot access the file because it is being used by another process. (os error 32)");
    EXPECT_EQ(unreadable.go(), 1);
    EXPECT_TRUE(unreadable.system.spawns.empty());
    EXPECT_NE(unreadable.system.err.find("(os error 32)"), std::string::npos) << unreadable.system.err;
}

// The installation script's walks through its own folders: done in the calling process with its
// rights, nothing printed on success, the failure on standard error; no script, no elevation.
TEST(RunSetup, FolderWalksForTheScript) {
    struct Case {
        std::string name;
        std::vector<std::string> input;
        std::vector<std::string> walks;
    };
    // In the last row both --secure-tree and --write-uninstaller are given. Writing the removal
    // copy ranks higher, so no walk is expected, although the run succeeds.
    const std::vector<Case> cases = {
        {"removal", {"--console", "--remove-tree", "C:\\Program Files\\Brindlecove\\vector"},
         {"remove C:\\Program Files\\Brindlecove\\vector"}},
        {"removal keeping files", {"--console", "--remove-tree", "C:\\d", "--keep", "setup.exe", "--keep=installation.json"},
         {"remove C:\\d keep setup.exe keep installation.json"}},
        {"protection", {"--console", "--secure-tree", "C:\\ProgramData\\Brindlecove"}, {"secure C:\\ProgramData\\Brindlecove"}},
        {"the removal copy's writer comes first", {"--console", "--secure-tree", "C:\\d", "--write-uninstaller", "/out/u.exe"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetupRun run(c.input);
        // Clears the rights on purpose: the walks must work without asking for them and leave any
        // refusal to the system.
        run.elevation.elevated = false;
        EXPECT_EQ(run.go(), 0);
        // The fake records a walk as one string with the names to keep in their given order, so a
        // lost, repeated or reordered --keep changes it.
        EXPECT_EQ(run.system.tree_walks, c.walks);
        EXPECT_EQ(run.system.out, "");
        EXPECT_EQ(run.system.err, "");
        EXPECT_EQ(run.elevation.relaunches, 0);
        EXPECT_TRUE(run.system.spawns.empty());
    }

    SetupRun refused({"--console", "--remove-tree", "C:\\d"});
    // The error carries the folder where the walk stopped as its context. The message puts the
    // context first, then the system's text, so the reader learns which folder was in use.
    refused.system.tree_walk_result =
        std::unexpected(Error("The process cannot access the file because it is being used by another process. (os error 32)")
                            .context("C:\\d\\logs"));
    EXPECT_EQ(refused.go(), 1);
    EXPECT_EQ(refused.system.err,
              "Setup failed: C:\\d\\logs: The process cannot access the file because it is being used by another process. (os error 32)\n");
    EXPECT_TRUE(refused.system.setup_log.empty());
    // Quiet, as the script never calls it: still no record of its own.
    SetupRun quiet({"--quiet", "--secure-tree", "C:\\d"});
    // Quiet failures usually leave a record in the setup log. A walk must not, even in that mode.
    quiet.system.tree_walk_result = std::unexpected(Error("Access is denied. (os error 5)"));
    EXPECT_EQ(quiet.go(), 1);
    EXPECT_TRUE(quiet.system.setup_log.empty());
}

// The setup asks for the service's state itself and starts PowerShell only when that could be
// needed. A missing service, or one in any settled state, ends the run with 0 at once.
TEST(RunSetup, WatchStartsTheScriptOnlyForAServiceInItsStart) {
    struct Case {
        std::string name;
        std::optional<ServiceState> state;  // none: no such service
        std::optional<Error> manager_error;
        bool script;
    };
    // An error from the service manager counts as not knowing. In the row where it is refused the
    // service is running, yet the script is started, because that state could not be read.
    const std::vector<Case> cases = {
        {"running", ServiceState::Running, std::nullopt, false},
        {"stopped", ServiceState::Stopped, std::nullopt, false},
        {"stop pending", ServiceState::StopPending, std::nullopt, false},
        {"paused", ServiceState::Paused, std::nullopt, false},
        {"missing", std::nullopt, std::nullopt, false},
        {"start pending", ServiceState::StartPending, std::nullopt, true},
        {"service manager refused", ServiceState::Running, Error("Access is denied. (os error 5)"), true},
        {"no service manager", std::nullopt, Error("no service manager on this system"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetupRun run({"--console", "--watch", "vector"});
        if (c.state) run.system.services["vector"] = *c.state;
        run.system.service_manager_error = c.manager_error;
        run.system.child.output = "acted\n";
        // Differs from the 0 of a run with nothing to do, so the exit code alone shows whether the
        // script ran.
        run.system.child.exit_code = 3;
        if (c.script) {
            EXPECT_EQ(run.go(), 3);
            EXPECT_EQ(run.system.out, "acted\n");
            EXPECT_EQ(run.request(), (nlohmann::json{{"action", "watch"}, {"agent", "vector"}}));
        } else {
            EXPECT_EQ(run.go(), 0);
            EXPECT_TRUE(run.system.spawns.empty());
            EXPECT_EQ(run.system.out, "");
        }
        EXPECT_EQ(run.system.err, "");
        EXPECT_EQ(run.ui.windows, 0);
    }

    // Nothing to do needs no administrator rights either.
    SetupRun unelevated({"--quiet", "--watch", "vector"});
    // With --quiet a process without rights would normally relaunch. Here the state check comes
    // first, so no elevation prompt appears for a service that is running well.
    unelevated.elevation.elevated = false;
    unelevated.system.services["vector"] = ServiceState::Running;
    EXPECT_EQ(unelevated.go(), 0);
    EXPECT_EQ(unelevated.elevation.relaunches, 0);
    EXPECT_TRUE(unelevated.system.spawns.empty());
}

TEST(RunSetup, NotElevatedRelaunchesAfterTheChecks) {
    SetupRun run({"--quiet", "--uninstall", "telegraf"});
    run.elevation.elevated = false;
    // The elevated process does the work, and its exit code becomes this one's. The value 3 could
    // not come from a failure of the setup itself, which gives 1.
    run.elevation.relaunch_result = 3;
    EXPECT_EQ(run.go(), 3);
    EXPECT_EQ(run.elevation.relaunches, 1);
    // The relaunching process must not start the script as well, or the removal would run twice.
    EXPECT_TRUE(run.system.spawns.empty());

    SetupRun refused({"--quiet", "--uninstall", "telegraf"});
    refused.elevation.elevated = false;
    // The relaunch itself fails, as when the user declines the prompt. There is no exit code to
    // pass on then, so the run reports the error and ends with 1.
    refused.elevation.relaunch_result =
        std::unexpected(Error("The operation was canceled by the user. (os error 1223)").context("Windows did not elevate setup"));
    EXPECT_EQ(refused.go(), 1);
    EXPECT_EQ(refused.system.err,
              "Setup failed: Windows did not elevate setup: The operation was canceled by the user. (os error 1223)\n");
}

// A relaunched process that still lacks rights must not relaunch again, or it could go on without
// end. In console mode the output belongs to the caller's console, so the run asks for an elevated
// prompt instead.
TEST(RunSetup, NoRelaunchForAConsoleOrFromARelaunch) {
    struct Case {
        std::string name;
        std::vector<std::string> input;
        bool box;
    };
    const std::vector<Case> cases = {
        {"console", {"--console", "--uninstall", "telegraf"}, false},
        {"console and quiet", {"--quiet", "--console", "--watch", "vector"}, false},
        {"relaunched, quiet", {"--quiet", "--uninstall", "telegraf", "--relaunched"}, false},
        {"relaunched, window", {"--uninstall", "telegraf", "--relaunched"}, true},
        {"relaunched, install", {"--relaunched"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetupRun run(c.input);
        run.elevation.elevated = false;
        // Needed by the watch row alone; with no service in its start that row would end with 0
        // before the rights are checked.
        run.system.services["vector"] = ServiceState::StartPending;
        // The installation row is recognized by the end of its name, so renaming it would drop
        // this step. It needs a configured profile, because an image without one is refused before
        // the rights are checked.
        if (c.name.ends_with("install")) {
            run.system.files[*run.system.path] = fixtures::unsigned_image_with_profile(fixtures::kProfileText);
        }
        EXPECT_EQ(run.go(), 1);
        EXPECT_EQ(run.elevation.relaunches, 0);
        EXPECT_TRUE(run.system.spawns.empty());
        // The user is not asked to confirm an operation that the process could not carry out
        // anyway.
        EXPECT_TRUE(run.ui.confirmations.empty());
        EXPECT_EQ(run.system.out, "");
        const std::string message = "administrator rights are required; run it from an elevated prompt";
        if (c.box) {
            EXPECT_EQ(run.ui.error_boxes, std::vector<std::string>{message});
            EXPECT_EQ(run.system.err, "");
        } else {
            EXPECT_TRUE(run.ui.error_boxes.empty());
            EXPECT_EQ(run.system.err, "Setup failed: " + message + "\n");
        }
    }
    // Elevated, the marker changes nothing.
    SetupRun elevated({"--console", "--uninstall", "telegraf", "--relaunched"});
    elevated.system.child.output = "removed\n";
    EXPECT_EQ(elevated.go(), 0);
    EXPECT_EQ(elevated.system.out, "removed\n");
}

TEST(RunSetup, WindowModeConfirmsInstallAndRemovalOnly) {
    SetupRun declined({"--uninstall", "vector"});
    // Declining is a choice and not a failure: the run ends with 0 and opens no progress window.
    declined.ui.confirm = false;
    EXPECT_EQ(declined.go(), 0);
    // A removal names the agent's kind in its question, while an installation shows the address it
    // would connect to.
    EXPECT_EQ(declined.ui.confirmations, std::vector<std::string>{"vector"});
    EXPECT_TRUE(declined.system.spawns.empty());
    EXPECT_EQ(declined.ui.windows, 0);

    SetupRun activate({"--activate", "vector"});
    activate.system.child.output = "shown\n";
    activate.system.child.exit_code = 3;
    EXPECT_EQ(activate.go(), 3);
    EXPECT_TRUE(activate.ui.confirmations.empty());
    EXPECT_EQ(activate.ui.windows, 1);
    // The window receives each line in turn and then the result. The exit code reaches both the
    // window and the caller, so neither has to be derived from the other.
    EXPECT_EQ(activate.ui.window_messages, (std::vector<ProgressMessage>{Line{"shown"}, Finished{3}}));
}

TEST(RunSetup, FileOperationsNeedNoElevation) {
    // --uninstall is given too but ranks lower. It would need elevation, so a relaunch here would
    // mean that the wrong operation was picked.
    SetupRun runner({"--extract-runner", "/out/agent.exe", "--uninstall", "telegraf"});
    runner.elevation.elevated = false;
    EXPECT_EQ(runner.go(), 0);
    EXPECT_EQ(runner.elevation.relaunches, 0);
    const std::span<const std::uint8_t> image = runner_image();
    EXPECT_EQ(runner.system.files.at("/out/agent.exe"), std::vector<std::uint8_t>(image.begin(), image.end()));
    // Expects the written file to be finished once, in addition to holding the right bytes.
    EXPECT_EQ(runner.system.finished_files.at("/out/agent.exe"), 1);
    EXPECT_TRUE(runner.system.spawns.empty());

    SetupRun missing({"--console", "--extract-runner", "/missing/agent.exe"});
    // A path whose folder does not exist is reported with the system's own error; the folder is
    // not created.
    EXPECT_EQ(missing.go(), 1);
    EXPECT_EQ(missing.system.err, "Setup failed: The system cannot find the path specified. (os error 3)\n");
}

TEST(RunSetup, InstallationFromTheProfileInTheImage) {
    // The profile names no mode, and its address has capitals and a final slash. The request below
    // must add the mode enroll and keep the address exactly as written.
    const std::string profile_text =
        R"({"format":1,"agent":"vector","agent_url":"https://Brindlecove.example:8443/Agent/","enrollment_token":"bce_secret_token_1"})";
    SetupRun run({"--console"});
    run.system.files[*run.system.path] = fixtures::unsigned_image_with_profile(profile_text);
    run.system.child.output = "installed\n";
    EXPECT_EQ(run.go(), 0);
    const nlohmann::json request = run.request();
    EXPECT_EQ(request.at("action"), "install");
    EXPECT_EQ(request.at("agent"), "vector");
    // Compares the whole object, so a member that is added or lost on the way from the image to
    // the script fails the test.
    EXPECT_EQ(request.at("profile"),
              (nlohmann::json{{"format", 1}, {"agent", "vector"}, {"mode", "enroll"},
                              {"agent_url", "https://Brindlecove.example:8443/Agent/"},
                              {"enrollment_token", "bce_secret_token_1"}}));
    EXPECT_EQ(run.system.out, "installed\n");
    // The token travels on standard input only.
    for (const std::string& a : run.system.spawns[0].launch.arguments) EXPECT_EQ(a.find("bce_secret_token_1"), std::string::npos);
    for (const EnvironmentVariable& v : run.system.spawns[0].launch.added_variables) {
        EXPECT_EQ(v.value.find("bce_secret_token_1"), std::string::npos);
    }

    // Window mode this time, with a signed image where the run above used an unsigned one. The
    // profile has to be found in both.
    SetupRun confirm({});
    confirm.system.files[*confirm.system.path] = fixtures::signed_image_with_profile(profile_text);
    confirm.ui.confirm = false;
    EXPECT_EQ(confirm.go(), 0);
    EXPECT_EQ(confirm.ui.confirmations, std::vector<std::string>{"https://Brindlecove.example:8443/Agent/"});
}

// Whoever started the setup may rename its file aside and put another at its name once it
// runs: the installation's profile and the copy that its script calls back come from the file
// it held from the start, and the script is given that copy, never the path.
TEST(RunSetup, AnInstallationUsesOnlyTheFileItHeld) {
    // Kept aside because the hook below overwrites the entry in the fake's files, and the copy
    // must be compared with the first content.
    const std::vector<std::uint8_t> prepared = fixtures::signed_image_with_profile(fixtures::kProfileText);
    SetupRun run({"--console"});
    run.system.files[*run.system.path] = prepared;
    // Runs once the setup holds its file and swaps in another complete, valid profile. Both the
    // kind and the token differ, so a later read by path would show as vector instead of telegraf.
    run.system.after_hold = [](FakeSystem& s) {
        s.files[*s.path] = fixtures::signed_image_with_profile(
            R"({"format":1,"agent":"vector","agent_url":"https://elsewhere.example/","enrollment_token":"bce_someone_elses_1"})");
    };
    run.system.child.output = "installed\n";
    EXPECT_EQ(run.go(), 0);
    EXPECT_EQ(run.request().at("profile").at("enrollment_token"), "bce_0123456789abcdefABCDEF-_");
    EXPECT_EQ(run.request().at("agent"), "telegraf");
    // Fatal, since the reference below needs a first copy.
    ASSERT_EQ(run.system.callback_copies.size(), 1u);
    const testing::CallbackCopyRecord& copy = run.system.callback_copies[0];
    EXPECT_EQ(copy.content, testing::expected_removal_copy(prepared));
    EXPECT_TRUE(copy.finished);
    EXPECT_EQ(run.system.spawns.at(0).launch.added_variables,
              (std::vector<EnvironmentVariable>{{"BRINDLECOVE_SETUP_EXE", testing::kCallbackCopyPath}}));
    // In place while PowerShell ran, gone after.
    EXPECT_EQ(run.system.spawns[0].callback_copies_in_place, 1);
    EXPECT_TRUE(copy.removed);
}

// The checks happen in every process that installs, before the elevation prompt too; a failed
// one starts nothing.
TEST(RunSetup, AnInstallationRefusesAFileThatIsNotTheProgramThatRuns) {
    struct Case {
        std::string name;
        std::function<void(FakeSystem&)> change;
        std::string expected_stderr;
    };
    // File, memory and load address belong together: the check compares the running program with
    // the file, and pointers in the memory depend on the address. Set all three from the same
    // object.
    const testing::RunningProgram program = testing::running_program(fixtures::kProfileText);
    // Each row spoils one thing in an otherwise matching program. The first two make holding the
    // file fail, the third flips a single bit in the running memory, and the last moves the
    // address but leaves the memory as it was.
    const std::vector<Case> cases = {
        {"moved away before it was held",
         [](FakeSystem& s) { s.hold_error = Error("the file at its path is not the one it was started from"); },
         "Setup failed: checking the setup executable's own file: the file at its path is not the one it was started "
         "from\n"},
        {"held by another program",
         [](FakeSystem& s) {
             s.hold_error = Error("The process cannot access the file because it is being used by another process. (os error 32)");
         },
         "Setup failed: checking the setup executable's own file: The process cannot access the file because it is "
         "being used by another process. (os error 32)\n"},
        {"its code differs", [](FakeSystem& s) { (*s.running_memory)[0x1100] ^= 0x01; },
         "Setup failed: checking the setup executable's own file: the file differs from the running program\n"},
        {"loaded at another address than its pointers say", [](FakeSystem& s) { s.running_address += 0x10000; },
         "Setup failed: checking the setup executable's own file: the file differs from the running program\n"},
    };
    // Without rights, --quiet would go on to a relaunch, so that pass shows the check comes before
    // the prompt. The elevated pass shows that the process which installs repeats it.
    for (const bool elevated : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name + (elevated ? ", elevated" : ", before the prompt"));
            SetupRun run({"--quiet"});
            run.elevation.elevated = elevated;
            run.system.files[*run.system.path] = program.file;
            run.system.running_memory = program.memory;
            run.system.running_address = program.address;
            // Comes after the matching state is in place, as the changes work on the memory and
            // address set just above.
            c.change(run.system);
            EXPECT_EQ(run.go(), 1);
            EXPECT_EQ(run.system.err, c.expected_stderr);
            EXPECT_EQ(run.elevation.relaunches, 0);
            EXPECT_TRUE(run.system.spawns.empty());
            EXPECT_TRUE(run.system.callback_copies.empty());
        }
    }
    // The program that runs, loaded where it was.
    SetupRun matching({"--quiet"});
    matching.system.files[*matching.system.path] = program.file;
    matching.system.running_memory = program.memory;
    matching.system.running_address = program.address;
    // Uses the same setup as the rows without a change. Its success shows that they fail because
    // of what they altered and not because the prepared program never matched.
    EXPECT_EQ(matching.go(), 0);
    EXPECT_EQ(matching.system.err, "");
    ASSERT_EQ(matching.system.callback_copies.size(), 1u);
    EXPECT_EQ(matching.system.callback_copies[0].content, testing::expected_removal_copy(program.file));
}

TEST(RunSetup, UnconfiguredTemplate) {
    SetupRun run({"--console"});
    run.system.files[*run.system.path] = fixtures::signed_image_with_profile("");
    // Without rights the console run would complain about them. The template message appears
    // instead, so the profile is read before the rights are checked.
    run.elevation.elevated = false;
    EXPECT_EQ(run.go(), 1);
    EXPECT_EQ(run.system.err,
              "Setup failed: installer template: installer is not configured; download it from the enrollment dialog\n");
    EXPECT_EQ(run.elevation.relaunches, 0);
}

TEST(FailureRecord, TheScriptsFormInOneRecord) {
    using namespace std::chrono;
    const sys_time<seconds> when = sys_days{2027y / January / 5} + hours(10) + minutes(4) + seconds(9);
    // The extra 700 milliseconds are cut off and not rounded, so the time stays at 10:04:09. The
    // failure line is the same text that the user would see.
    EXPECT_EQ(failure_record(when + milliseconds(700), "uninstall", "telegraf", Error("refused"), 1),
              "2027-01-05T10:04:09Z uninstall telegraf, setup 1.0.0\r\nSetup failed: refused\r\nExit code 1.\r\n");
    // Without a kind; a chain with line breaks stays one line.
    EXPECT_EQ(failure_record(when, "install", std::nullopt, Error("second\r\nline").context("first"), 1),
              "2027-01-05T10:04:09Z install, setup 1.0.0\r\nSetup failed: first: second  line\r\nExit code 1.\r\n");
}

// A quiet run that fails before the script could keep its record leaves one in setup.log: the
// kind's where the kind is known, else the setup's own; never for what the script records itself.
TEST(RunSetup, QuietFailuresBeforeTheScriptLeaveARecord) {
    const std::string profile_text =
        R"({"format":1,"agent":"vector","agent_url":"https://brindlecove.example/","enrollment_token":"bce_secret_token_1"})";
    const Error missing("The system cannot find the file specified. (os error 2)");
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string profile;             // the image's profile; none: no image at all
        bool elevated = true;
        // Makes the start of PowerShell fail, so that no script exists that could keep the record
        // itself.
        bool powershell_missing = false;
        std::int32_t script_exit = 0;
        std::int32_t expected_exit;
        // Also empty in a row that does expect a record, when the kind was refused or never read;
        // expected_failure alone tells whether a record is due.
        std::optional<std::string> expected_kind;  // the log's kind, when a record is expected
        std::string expected_failure;              // "" for no record
    };
    // A record needs three things: quiet mode, administrator rights, and a failure that the script
    // did not see. The last four rows each lack one of them.
    const std::vector<Case> cases = {
        {"unknown kind", {"--quiet", "--uninstall", "Telegraf"}, "", true, false, 0, 1, std::nullopt,
         "Setup failed: unknown agent kind"},
        {"kind that activates itself", {"--quiet", "--activate", "alloy"}, "", true, false, 0, 1, "alloy",
         "Setup failed: this agent activates through its own service"},
        {"unconfigured template", {"--quiet"}, "unconfigured", true, false, 0, 1, std::nullopt,
         "Setup failed: installer template: installer is not configured; download it from the enrollment dialog"},
        {"no PowerShell, removal", {"--quiet", "--uninstall", "telegraf"}, "", true, true, 0, 1, "telegraf",
         "Setup failed: starting Windows PowerShell 5.1: The system cannot find the file specified. (os error 2)"},
        {"no PowerShell, installation", {"--quiet"}, profile_text, true, true, 0, 1, "vector",
         "Setup failed: starting Windows PowerShell 5.1: The system cannot find the file specified. (os error 2)"},
        {"the script failed and keeps its own record", {"--quiet", "--uninstall", "telegraf"}, "", true, false, 1, 1,
         std::nullopt, ""},
        {"console mode shows it", {"--console", "--uninstall", "telegraf"}, "", true, true, 0, 1, std::nullopt, ""},
        {"not elevated: the protected log is out of reach", {"--quiet", "--uninstall", "Telegraf"}, "", false, false,
         0, 1, std::nullopt, ""},
        {"the relaunching process leaves it to the elevated one", {"--quiet", "--uninstall", "telegraf"}, "", false,
         false, 0, 1, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetupRun run(c.args);
        run.elevation.elevated = c.elevated;
        // Lets the relaunched process fail with 1. That failure belongs to the elevated process,
        // so this one returns the code and writes nothing.
        run.elevation.relaunch_result = 1;
        // A marker for the table and not a profile text; any other text that is not empty goes
        // into the image as it is.
        if (c.profile == "unconfigured") {
            run.system.files[*run.system.path] = fixtures::signed_image_with_profile("");
        } else if (!c.profile.empty()) {
            run.system.files[*run.system.path] = fixtures::unsigned_image_with_profile(c.profile);
        }
        if (c.powershell_missing) run.system.spawn_error = missing;
        run.system.child.exit_code = c.script_exit;
        EXPECT_EQ(run.go(), c.expected_exit);
        if (c.expected_failure.empty()) {
            // The streamed front() is evaluated only when the expectation fails, that is, when
            // there is an entry to show.
            EXPECT_TRUE(run.system.setup_log.empty()) << run.system.setup_log.front().second;
            continue;
        }
        // Exactly one entry: a failure must not be recorded both for the kind and for the setup
        // itself.
        ASSERT_EQ(run.system.setup_log.size(), 1u);
        const auto& [kind, record] = run.system.setup_log.front();
        // The kind chooses the log. A refused name such as Telegraf gives none, so text from the
        // command line never picks a log.
        EXPECT_EQ(kind, c.expected_kind);
        // The script's form: a header (UTC time, action, kind, version), the line, the exit code.
        const std::size_t header_end = record.find("\r\n");
        ASSERT_NE(header_end, std::string::npos);
        const std::string header = record.substr(0, header_end);
        // Takes the action from the second argument without its two dashes, so --uninstall gives
        // uninstall; a row with --quiet alone is an installation. Rows that expect a record must
        // keep --quiet first and the operation second.
        const std::string action = c.args.size() > 1 ? c.args[1].substr(2) : std::string("install");
        // For the removal of telegraf this gives "uninstall telegraf, setup 1.0.0"; without a
        // known kind the action is followed directly by the comma.
        const std::string tail = action + (c.expected_kind ? " " + *c.expected_kind : std::string()) + ", setup 1.0.0";
        // regex_match has to cover the whole header, so nothing may stand before the time or after
        // the version. The time itself is the clock's, and only its form can be checked.
        EXPECT_TRUE(std::regex_match(header, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ )" + tail))) << header;
        // Skips the two characters of the line break, then compares all that remains, which rules
        // out further lines.
        EXPECT_EQ(record.substr(header_end + 2), c.expected_failure + "\r\nExit code 1.\r\n");
        EXPECT_EQ(record.find("bce_secret_token_1"), std::string::npos);
    }
    // A log that cannot be written changes nothing else.
    SetupRun refused({"--quiet", "--uninstall", "Telegraf"});
    // Writing the record is an extra: when it fails, the exit code and the message stay those of
    // the first failure.
    refused.system.setup_log_error = Error("Access is denied. (os error 5)");
    EXPECT_EQ(refused.go(), 1);
    EXPECT_EQ(refused.system.err, "Setup failed: unknown agent kind\n");
}

TEST(CollectProgress, ChannelClosedWithoutResult) {
    struct Case {
        std::string name;
        OutputMode mode;
        std::string expected_out;
    };
    const std::vector<Case> cases = {
        {"console", OutputMode::Console, "partial\n"},
        {"quiet", OutputMode::Quiet, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSystem system;
        FakeElevation elevation;
        FakeUi ui;
        SetupPlatform platform{system, elevation, ui};
        // The block after the send moves the sender into a local variable that is destroyed at
        // once, which closes the channel without a Finished message, as when the worker ends
        // early.
        ProgressChannel channel = ProgressChannel::create();
        channel.sender.send(Line{"partial"});
        { ProgressSender gone = std::move(channel.sender); }
        // The line sent before the channel closed is still delivered, and console mode prints it.
        // The missing result then counts as a failure of its own, reported on standard error even
        // in quiet mode.
        EXPECT_EQ(collect_progress(platform, c.mode, std::move(channel.receiver)), 1);
        EXPECT_EQ(system.out, c.expected_out);
        EXPECT_EQ(system.err, "Setup failed: setup worker ended without a result\n");
    }
}

TEST(CollectProgress, FinishedEndsTheLoopAtOnce) {
    FakeSystem system;
    FakeElevation elevation;
    FakeUi ui;
    SetupPlatform platform{system, elevation, ui};
    ProgressChannel channel = ProgressChannel::create();
    channel.sender.send(Line{"a"});
    // A negative code shows that the value is passed on unchanged. Finished ends the collection,
    // so the line queued after it is never printed.
    channel.sender.send(Finished{-5});
    channel.sender.send(Line{"after"});
    // The sender is still alive: the loop must not wait for it.
    EXPECT_EQ(collect_progress(platform, OutputMode::Console, std::move(channel.receiver)), -5);
    EXPECT_EQ(system.out, "a\n");
}

}  // namespace
}  // namespace brindlecove
