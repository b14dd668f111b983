/*
 * Implements the Ui interface with message boxes and a progress window. What to say and whether
 * windows can be seen is decided by shared functions; the code here collects the system facts for
 * them and turns button presses into results.
 */
#include <windows.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "confirmation.hpp"
#include "platform.hpp"
#include "window_visibility.hpp"
#include "windows/message_boxes_win.hpp"
#include "windows/progress_window_win.hpp"

namespace brindlecove {
namespace {

class WinUi final : public Ui {
public:
    bool windows_visible() override {
        // A service's station lacks WSF_VISIBLE; session 0 may still have a visible one (an
        // interactive service), though nobody has seen its desktop since Windows Vista.
        std::optional<bool> station_visible;
        USEROBJECTFLAGS flags{};
        DWORD needed = 0;
        const HWINSTA station = GetProcessWindowStation();
        // If the query fails, station_visible stays empty, so unknown is passed on as distinct
        // from invisible; the session below is treated alike.
        if (station != nullptr && GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, &needed)) {
            station_visible = (flags.dwFlags & WSF_VISIBLE) != 0;
        }
        std::optional<std::uint32_t> session;
        DWORD session_id = 0;
        if (ProcessIdToSessionId(GetCurrentProcessId(), &session_id)) session = session_id;
        return windows_visible_in(station_visible, session);
    }

    bool confirm_operation(const ScriptRun& run) override {
        const auto text = confirmation_text(run);
        if (!text) return true;  // unattended operations ask nothing
        // Only OK confirms; any other answer counts as a refusal.
        return show_setup_box(*text, MB_OKCANCEL | MB_ICONINFORMATION) == IDOK;
    }

    void show_error_box(const Error& error) override { show_setup_box(error.message_chain(), MB_ICONERROR); }

    std::int32_t report_command_line_error(const std::string& parser_error) override {
        show_setup_box(parser_error, MB_ICONERROR);
        // The value for the caller to use as exit code; it does not depend on the box's result.
        return 2;
    }

    Result<std::int32_t> run_progress_window(AgentKind agent, ProgressReceiver receiver) override {
        return show_progress_window(agent, std::move(receiver));
    }
};

}  // namespace

std::unique_ptr<Ui> make_ui() { return std::make_unique<WinUi>(); }

}  // namespace brindlecove
