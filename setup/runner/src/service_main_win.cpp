#include "service_main_win.hpp"

#include <windows.h>

#include <string>

#include "data_directory_win.hpp"
#include "service_command.hpp"
#include "windows/text_win.hpp"

namespace brindlecove::runner {

namespace {

// The service's own exit code when it cannot read its configuration.
constexpr DWORD exit_configuration_unreadable = 1;

void report(SERVICE_STATUS_HANDLE handle, DWORD state, DWORD exit_code = NO_ERROR, DWORD specific_code = 0) {
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    status.dwWin32ExitCode = exit_code;
    status.dwServiceSpecificExitCode = specific_code;
    status.dwWaitHint = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING ? 10'000 : 0;
    SetServiceStatus(handle, &status);
}

// Runs on the dispatcher thread; the context is the stop event.
DWORD WINAPI handle_control(DWORD control, DWORD, LPVOID, LPVOID context) {
    switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
        SetEvent(static_cast<HANDLE>(context));
        return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
        return NO_ERROR;
    default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

void WINAPI service_main(DWORD, LPWSTR*) {
    // The event is never closed: the control handler may still run after the last report, and
    // the process ends right after it.
    const HANDLE stop_requested = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const std::wstring name = to_wide(service_name);
    const SERVICE_STATUS_HANDLE status =
        RegisterServiceCtrlHandlerExW(name.c_str(), handle_control, stop_requested);
    if (status == nullptr) return;
    report(status, SERVICE_START_PENDING);
    if (stop_requested == nullptr) {
        report(status, SERVICE_STOPPED, GetLastError());
        return;
    }
    // Without its configuration the agent has nothing to connect to: it refuses to run.
    if (!load_config()) {
        report(status, SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR, exit_configuration_unreadable);
        return;
    }
    report(status, SERVICE_RUNNING);
    WaitForSingleObject(stop_requested, INFINITE);
    report(status, SERVICE_STOP_PENDING);
    report(status, SERVICE_STOPPED);
}

}  // namespace

Result<void> run_as_service() {
    std::wstring name = to_wide(service_name);
    SERVICE_TABLE_ENTRYW table[] = {{name.data(), service_main}, {nullptr, nullptr}};
    if (StartServiceCtrlDispatcherW(table) == 0) {
        return std::unexpected(system_error(GetLastError()).context("running as the service"));
    }
    return {};
}

}  // namespace brindlecove::runner
