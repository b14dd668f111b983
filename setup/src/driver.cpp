#include "driver.hpp"

#include <chrono>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "embedded_files.hpp"
#include "failure_record.hpp"
#include "installation_request.hpp"
#include "own_file.hpp"
#include "script_host.hpp"

namespace brindlecove {
namespace {

ScriptRun maintenance_run(Operation operation, AgentKind agent, std::string_view action) {
    ScriptRun run;
    run.operation = operation;
    run.agent = agent;
    run.request = nlohmann::json::object();
    run.request["action"] = std::string(action);
    run.request["agent"] = std::string(json_name(agent));
    return run;
}

// Checks the operation's values and builds its ScriptRun (steps 5 to 8).
Result<ScriptRun> prepare_run(SetupPlatform& platform, const Cli& cli, Operation operation,
                              const std::optional<FileBytes>& own_file) {
    switch (operation) {
        case Operation::Uninstall: {
            const Result<AgentKind> agent = parse_agent_kind(*cli.uninstall);
            if (!agent) return std::unexpected(agent.error());
            ScriptRun run = maintenance_run(operation, *agent, "uninstall");
            run.purge = cli.purge;
            run.request["purge"] = cli.purge;
            return run;
        }
        case Operation::Activate: {
            const Result<AgentKind> agent = parse_agent_kind(*cli.activate);
            if (!agent) return std::unexpected(agent.error());
            if (*agent != AgentKind::Telegraf && *agent != AgentKind::Vector) {
                return std::unexpected(Error("this agent activates through its own service"));
            }
            return maintenance_run(operation, *agent, "activate");
        }
        case Operation::Watch: {
            const Result<AgentKind> agent = parse_agent_kind(*cli.watch);
            if (!agent) return std::unexpected(agent.error());
            if (*agent != AgentKind::Vector) return std::unexpected(Error("only the Vector service needs a watchdog"));
            return maintenance_run(operation, *agent, "watch");
        }
        case Operation::Install:
            if (own_file) return prepare_installation(platform.system, *own_file, cli.proxy);
            break;
        case Operation::WriteRemovalCopy:
        case Operation::ExtractRunner:
        case Operation::RemoveTree:
        case Operation::SecureTree:
            break;
    }
    return std::unexpected(Error("operation runs no script"));
}

std::string_view action_name(Operation operation) noexcept {
    switch (operation) {
        case Operation::Uninstall: return "uninstall";
        case Operation::Activate: return "activate";
        case Operation::Watch: return "watch";
        default: return "install";
    }
}

// The kind that a maintenance operation names, where it is one.
std::optional<std::string> named_kind(const Cli& cli, Operation operation) {
    const std::optional<std::string>* name = operation == Operation::Uninstall  ? &cli.uninstall
                                             : operation == Operation::Activate ? &cli.activate
                                             : operation == Operation::Watch    ? &cli.watch
                                                                                : nullptr;
    if (name == nullptr || !name->has_value() || !parse_agent_kind(**name)) return std::nullopt;
    return **name;
}

// A quiet run is watched by nobody: its deployment tool keeps only the exit code. A failure
// before the script could keep its record goes to setup.log, where an administrator looks;
// only an elevated process may write there, and the log must never fail the run.
void record_quiet_failure(SetupPlatform& platform, std::string_view action, const std::optional<std::string>& agent,
                          const Error& error) {
    const std::string record = failure_record(std::chrono::system_clock::now(), action, agent, error, 1);
    (void)platform.system.append_setup_log(agent, record);
}

}  // namespace

std::int32_t collect_progress(SetupPlatform& platform, OutputMode mode, ProgressReceiver receiver,
                              const HostFailureRecorder& record_failure) {
    for (;;) {
        std::optional<ProgressMessage> message = receiver.receive();
        if (!message) {
            const Error error("setup worker ended without a result");
            report_failure(platform, mode, error);
            if (record_failure) record_failure(error);
            return 1;
        }
        if (const Finished* finished = std::get_if<Finished>(&*message)) return finished->code;
        if (mode == OutputMode::Console) {
            std::string text = std::move(std::get<Line>(*message).text);
            text += '\n';
            platform.system.write_stdout(text);
        }
    }
}

OutputMode output_mode(const Cli& cli) noexcept {
    if (cli.console) return OutputMode::Console;
    if (cli.quiet) return OutputMode::Quiet;
    return OutputMode::Window;
}

Operation select_operation(const Cli& cli) noexcept {
    if (cli.write_uninstaller) return Operation::WriteRemovalCopy;
    if (cli.extract_runner) return Operation::ExtractRunner;
    if (cli.remove_tree) return Operation::RemoveTree;
    if (cli.secure_tree) return Operation::SecureTree;
    if (cli.uninstall) return Operation::Uninstall;
    if (cli.activate) return Operation::Activate;
    if (cli.watch) return Operation::Watch;
    return Operation::Install;
}

Result<AgentKind> parse_agent_kind(std::string_view name) {
    if (const std::optional<AgentKind> kind = agent_kind_from_json_name(name)) return *kind;
    return std::unexpected(Error("unknown agent kind"));
}

bool watch_needs_script(const Result<std::optional<ServiceState>>& state) noexcept {
    if (!state) return true;
    return *state == ServiceState::StartPending;
}

void report_failure(SetupPlatform& platform, OutputMode mode, const Error& error) {
    if (mode == OutputMode::Window) {
        platform.ui.show_error_box(error);
        return;
    }
    platform.system.write_stderr("Setup failed: " + error.message_chain() + "\n");
}

std::int32_t run_setup(SetupPlatform& platform) {
    const std::vector<std::string> arguments = platform.system.arguments();
    ParseOutcome outcome = parse_command_line(arguments);
    if (const auto* help = std::get_if<HelpRequest>(&outcome)) {
        platform.system.write_stdout(help->text + "\n");
        return 0;
    }
    if (const auto* version = std::get_if<VersionRequest>(&outcome)) {
        platform.system.write_stdout(version->text + "\n");
        return 0;
    }
    if (const auto* error = std::get_if<CommandLineError>(&outcome)) {
        if (asks_for_no_window(arguments) || !platform.ui.windows_visible()) {
            std::string text = error->message;
            if (!text.ends_with('\n')) text += '\n';
            platform.system.write_stderr(text);
            return 2;
        }
        return platform.ui.report_command_line_error(error->message);
    }
    const Cli& cli = std::get<Cli>(outcome);
    OutputMode mode = output_mode(cli);
    if (mode == OutputMode::Window && !platform.ui.windows_visible()) mode = OutputMode::Quiet;
    const Operation operation = select_operation(cli);

    // The script runs' failures before the script are recorded in quiet mode; the file
    // operations are the script's own callbacks, which it reports itself.
    const bool records_failures = mode == OutputMode::Quiet && operation != Operation::WriteRemovalCopy &&
                                  operation != Operation::ExtractRunner && operation != Operation::RemoveTree &&
                                  operation != Operation::SecureTree;
    std::optional<std::string> agent = named_kind(cli, operation);
    const auto fail = [&](const Error& error) {
        report_failure(platform, mode, error);
        if (records_failures && platform.elevation.is_elevated()) {
            record_quiet_failure(platform, action_name(operation), agent, error);
        }
        return 1;
    };

    if (operation == Operation::WriteRemovalCopy) {
        const Result<void> written = write_removal_copy(platform.system, *cli.write_uninstaller);
        return written ? 0 : fail(written.error());
    }
    if (operation == Operation::ExtractRunner) {
        const Result<void> written = write_agent_runner(platform.system, *cli.extract_runner);
        return written ? 0 : fail(written.error());
    }
    // The script's walks through its own folders, with the rights of the run that calls them.
    if (operation == Operation::RemoveTree) {
        const Result<bool> removed = platform.system.remove_tree(*cli.remove_tree, cli.keep);
        return removed ? 0 : fail(removed.error());
    }
    if (operation == Operation::SecureTree) {
        const Result<void> secured = platform.system.secure_tree(*cli.secure_tree);
        return secured ? 0 : fail(secured.error());
    }

    // An installation holds its own file from here to its end: the profile, and the copy of the
    // file that its script calls back, come from what was read through that handle.
    std::optional<FileBytes> own_file;
    if (operation == Operation::Install) {
        Result<FileBytes> held = hold_own_file(platform.system);
        if (!held) return fail(held.error());
        own_file = std::move(*held);
    }
    Result<ScriptRun> run = prepare_run(platform, cli, operation, own_file);
    if (!run) return fail(run.error());
    agent = std::string(json_name(run->agent));

    // The watchdog runs every minute and almost never has anything to do: that answer needs
    // neither PowerShell, nor the lock, nor a log line, nor administrator rights.
    if (operation == Operation::Watch &&
        !watch_needs_script(platform.system.service_state(std::string(kVectorServiceName)))) {
        return 0;
    }

    if (!platform.elevation.is_elevated()) {
        // The elevated start cannot be handed standard handles, so a console would see nothing
        // of it; and an instance that the relaunch started must not relaunch again.
        if (mode == OutputMode::Console || cli.relaunched) {
            return fail(Error("administrator rights are required; run it from an elevated prompt"));
        }
        const Result<std::int32_t> code = platform.elevation.relaunch_elevated();
        return code ? *code : fail(code.error());
    }

    // A removal's script calls back too, for its walks through the folders it deletes: it holds
    // its file from here the same way. Activation and the watchdog, every minute, never call back.
    if (operation == Operation::Uninstall) {
        Result<FileBytes> held = hold_own_file(platform.system);
        if (!held) return fail(held.error());
        own_file = std::move(*held);
    }

    if (mode == OutputMode::Window && (operation == Operation::Install || operation == Operation::Uninstall)) {
        if (!platform.ui.confirm_operation(*run)) return 0;
    }

    ProgressChannel channel = ProgressChannel::create();
    HostFailureRecorder recorder;
    try {
        // Never joined: the driver learns of the worker's end only through the channel.
        if (records_failures) {
            recorder = [&platform, action = action_name(operation), agent](const Error& error) {
                record_quiet_failure(platform, action, agent, error);
            };
        }
        std::thread(run_setup_worker, std::ref(platform.system), std::move(run->request), own_file,
                    std::move(channel.sender), recorder)
            .detach();
    } catch (const std::system_error&) {
        return fail(Error("could not start the setup worker"));
    }

    if (mode == OutputMode::Window) {
        const Result<std::int32_t> code = platform.ui.run_progress_window(run->agent, std::move(channel.receiver));
        return code ? *code : fail(code.error());
    }
    return collect_progress(platform, mode, std::move(channel.receiver), recorder);
}

}  // namespace brindlecove
