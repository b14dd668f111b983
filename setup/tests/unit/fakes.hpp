#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform.hpp"
#include "system.hpp"

// In-memory stand-ins for the platform seam, so that the driver and the script host run in a
// test process without touching the machine.
namespace brindlecove::testing {

// What a fake child prints and how it ends.
struct ChildScript {
    std::string output;
    std::string error;
    std::int32_t exit_code = 0;
    bool input_fails = false;  // the child ended before reading its input
    bool wait_fails = false;
    std::size_t chunk = 8192;  // bytes handed out per read
};

struct SpawnRecord {
    ProcessLaunch launch;
    std::string input;
    bool input_closed = false;
    bool waited = false;
    int callback_copies_in_place = 0;  // when the child was waited for
};

// A copy that the code under test had the fake write for the script to call back.
struct CallbackCopyRecord {
    std::vector<std::uint8_t> content;
    bool finished = false;
    bool removed = false;
    bool operator==(const CallbackCopyRecord&) const = default;
};

inline constexpr const char* kCallbackCopyPath = "C:\\Windows\\Temp\\brindlecove-setup-0\\brindlecove-setup.exe";

class FakeSystem final : public System {
public:
    std::vector<std::string> args{"brindlecove-setup"};
    std::optional<std::string> path = std::string("/opt/brindlecove/setup.exe");
    std::map<std::string, std::string> env;
    std::optional<std::string> windows_dir;
    std::map<std::string, std::vector<std::uint8_t>> files;
    std::map<std::string, int> finished_files;  // how often a writer of that path was finished
    std::optional<Error> spawn_error;
    // The machine's WinHTTP proxy setting, or the error that reading it gets.
    Result<std::optional<MachineProxy>> winhttp_proxy = std::nullopt;
    ChildScript child;
    // The service manager: the services it knows, or the error that every question gets.
    std::map<std::string, ServiceState> services;
    std::optional<Error> service_manager_error;
    // The program as the system loaded it, which the held file is checked against; none, as
    // in a native run, unless a test gives one.
    std::optional<std::vector<std::uint8_t>> running_memory;
    std::uint64_t running_address = 0;
    std::optional<Error> hold_error;
    // What happens at the path once the file is held (whoever started the setup putting another
    // file there, say); the held bytes stay as they were, as a held file's do.
    std::function<void(FakeSystem&)> after_hold;
    std::optional<Error> callback_copy_error;
    std::vector<CallbackCopyRecord> callback_copies;

    // Written by the code under test (guarded: the worker may write from its own thread).
    std::string out, err;
    std::vector<SpawnRecord> spawns;
    // The records appended to setup.log: the kind (none for the setup's own log) and the text.
    std::vector<std::pair<std::optional<std::string>, std::string>> setup_log;
    std::optional<Error> setup_log_error;
    std::mutex mutex;
    // Set once every child created here has been destroyed.
    int live_children = 0;

    std::vector<std::string> arguments() override { return args; }
    Result<std::string> own_path() override;
    Result<std::string> own_image_path() override { return own_path(); }
    std::optional<std::string> environment_variable(std::string_view name) override;
    std::optional<std::string> windows_directory() override { return windows_dir; }
    Result<FileBytes> read_file(const std::string& p) override;
    Result<HeldImage> hold_own_image() override;
    Result<std::unique_ptr<CallbackCopy>> create_callback_copy() override;
    // The fake file system has no links: one path, one file.
    Result<bool> same_file(const std::string& first, const std::string& second) override {
        return first == second && files.contains(first);
    }
    Result<std::unique_ptr<FileWriter>> create_file(const std::string& p) override;
    // The walks asked for, in order ("remove <path> keep <name>...", "secure <path>"), and what
    // each answers.
    std::vector<std::string> tree_walks;
    Result<bool> tree_walk_result = true;
    Result<bool> remove_tree(const std::string& p, std::span<const std::string> keep) override {
        std::string record = "remove " + p;
        for (const std::string& name : keep) record += " keep " + name;
        tree_walks.push_back(record);
        return tree_walk_result;
    }
    Result<void> secure_tree(const std::string& p) override {
        tree_walks.push_back("secure " + p);
        if (!tree_walk_result) return std::unexpected(tree_walk_result.error());
        return {};
    }
    Result<std::unique_ptr<ChildProcess>> spawn(const ProcessLaunch& launch) override;
    Result<std::optional<ServiceState>> service_state(const std::string& name) override;
    Result<std::optional<MachineProxy>> machine_proxy() override { return winhttp_proxy; }
    Result<void> append_setup_log(const std::optional<std::string>& agent, std::string_view record) override;
    void write_stdout(std::string_view text) override;
    void write_stderr(std::string_view text) override;
};

class FakeElevation final : public Elevation {
public:
    bool elevated = true;
    Result<std::int32_t> relaunch_result = 0;
    int relaunches = 0;
    bool is_elevated() override { return elevated; }
    Result<std::int32_t> relaunch_elevated() override {
        ++relaunches;
        return relaunch_result;
    }
};

class FakeUi final : public Ui {
public:
    bool confirm = true;
    bool visible = true;
    std::vector<std::string> confirmations;  // the agent URL or kind of each confirmed run
    std::vector<std::string> error_boxes;
    std::vector<std::string> command_line_errors;
    int windows = 0;
    std::vector<ProgressMessage> window_messages;

    bool windows_visible() override { return visible; }
    bool confirm_operation(const ScriptRun& run) override;
    void show_error_box(const Error& error) override { error_boxes.push_back(error.message_chain()); }
    std::int32_t report_command_line_error(const std::string& parser_error) override {
        command_line_errors.push_back(parser_error);
        return 2;
    }
    Result<std::int32_t> run_progress_window(AgentKind agent, ProgressReceiver receiver) override;
};

// What the removal copy of `image` holds: its tag buffer cleared, and the CheckSum that goes
// with that.
std::vector<std::uint8_t> expected_removal_copy(const std::vector<std::uint8_t>& image);

// A program with code, read-only and writable data, prepared with `profile` as the server
// prepares a signed template; and its image as the loader mapped it at `address`.
struct RunningProgram {
    std::vector<std::uint8_t> file;
    std::vector<std::uint8_t> memory;
    std::uint64_t address = 0;
};
RunningProgram running_program(std::string_view profile);

}  // namespace brindlecove::testing
