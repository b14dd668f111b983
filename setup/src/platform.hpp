#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "error.hpp"
#include "progress_channel.hpp"
#include "script_run.hpp"

// The seam between the portable driver and the operating system. The driver receives a
// Platform; the Windows build wires in the Win32 implementations, the native build the POSIX
// ones, and tests their fakes.
namespace brindlecove {

class Elevation {
public:
    virtual ~Elevation() = default;
    // Never fails: any failure of the query counts as not elevated.
    virtual bool is_elevated() = 0;
    // Starts this executable again elevated with the same arguments and the relaunch marker
    // (kRelaunchedOption), waits for it and returns its exit code.
    virtual Result<std::int32_t> relaunch_elevated() = 0;
};

// What window mode shows. Console and quiet mode never call these, except windows_visible.
class Ui {
public:
    virtual ~Ui() = default;
    // False where nobody can see a window (a service's window station): a box there would wait
    // for ever, so the run goes unattended instead.
    virtual bool windows_visible() = 0;
    // True only when the user chose OK.
    virtual bool confirm_operation(const ScriptRun& run) = 0;
    virtual void show_error_box(const Error& error) = 0;
    // Shows the parser's rendered error text; returns the exit code (2).
    virtual std::int32_t report_command_line_error(const std::string& parser_error) = 0;
    // Runs the progress window until it is closed; returns the exit code.
    virtual Result<std::int32_t> run_progress_window(AgentKind agent, ProgressReceiver receiver) = 0;
};

}  // namespace brindlecove

namespace brindlecove {

// The build's own implementations (Win32 on Windows, terminal text on POSIX).
std::unique_ptr<Elevation> make_elevation();
std::unique_ptr<Ui> make_ui();

}  // namespace brindlecove
