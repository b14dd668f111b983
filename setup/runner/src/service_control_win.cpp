#include "service_control_win.hpp"

#include <windows.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>

#include "service_command.hpp"
#include "windows/text_win.hpp"

namespace brindlecove::runner {

namespace {

// How long a start or stop may take before the runner gives up on it.
constexpr ULONGLONG state_change_limit_ms = 60'000;

Result<SERVICE_STATUS_PROCESS> query_status(SC_HANDLE service) {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof(status),
                             &needed) == 0) {
        return std::unexpected(system_error(GetLastError()).context("querying the service"));
    }
    return status;
}

// Polls until the service reaches the target state or stops; returns the state it reached.
Result<SERVICE_STATUS_PROCESS> wait_for_state(SC_HANDLE service, DWORD target, std::string_view change) {
    const ULONGLONG deadline = GetTickCount64() + state_change_limit_ms;
    for (;;) {
        auto status = query_status(service);
        if (!status) return status;
        if (status->dwCurrentState == target || status->dwCurrentState == SERVICE_STOPPED) return status;
        if (GetTickCount64() >= deadline) {
            return std::unexpected(Error("the service did not finish " + std::string(change) + " within " +
                                         std::to_string(state_change_limit_ms / 1000) + " seconds"));
        }
        // A tenth of the service's own hint, within a quarter second and one second.
        Sleep(std::clamp<DWORD>(status->dwWaitHint / 10, 250, 1000));
    }
}

Error exit_error(const SERVICE_STATUS_PROCESS& status) {
    if (status.dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR) {
        return Error("the service stopped with its own error code " + std::to_string(status.dwServiceSpecificExitCode));
    }
    return system_error(status.dwWin32ExitCode).context("the service stopped");
}

// The service process outlives its last status report by a moment, and its file stays in use
// until it is gone. The handle is taken while the process is known to be the service's, so a
// reused process id cannot be mistaken for it.
KernelHandle open_service_process(const SERVICE_STATUS_PROCESS& status) {
    if (status.dwProcessId == 0) return KernelHandle();
    return KernelHandle(OpenProcess(SYNCHRONIZE, FALSE, status.dwProcessId));
}

void wait_for_process_exit(const KernelHandle& process) {
    if (process) WaitForSingleObject(process.get(), static_cast<DWORD>(state_change_limit_ms));
}

Result<void> stop_service(SC_HANDLE service) {
    auto status = query_status(service);
    if (!status) return std::unexpected(status.error());
    if (status->dwCurrentState == SERVICE_STOPPED) return {};
    const KernelHandle process = open_service_process(*status);

    // A starting service takes no stop request; let it finish first.
    if (status->dwCurrentState == SERVICE_START_PENDING) {
        status = wait_for_state(service, SERVICE_RUNNING, "starting");
        if (!status) return std::unexpected(status.error());
    }
    if (status->dwCurrentState != SERVICE_STOPPED && status->dwCurrentState != SERVICE_STOP_PENDING) {
        SERVICE_STATUS ignored{};
        if (ControlService(service, SERVICE_CONTROL_STOP, &ignored) == 0) {
            const DWORD code = GetLastError();
            // Both mean that the service is on its way down already.
            if (code != ERROR_SERVICE_NOT_ACTIVE && code != ERROR_SERVICE_CANNOT_ACCEPT_CTRL) {
                return std::unexpected(system_error(code).context("stopping the service"));
            }
        }
    }
    status = wait_for_state(service, SERVICE_STOPPED, "stopping");
    if (!status) return std::unexpected(status.error());
    wait_for_process_exit(process);
    return {};
}

Result<void> start_service(SC_HANDLE service) {
    if (StartServiceW(service, 0, nullptr) == 0 && GetLastError() != ERROR_SERVICE_ALREADY_RUNNING) {
        return std::unexpected(system_error(GetLastError()).context("starting the service"));
    }
    auto status = wait_for_state(service, SERVICE_RUNNING, "starting");
    if (!status) return std::unexpected(status.error());
    if (status->dwCurrentState != SERVICE_RUNNING) {
        return std::unexpected(exit_error(*status).context("starting the service"));
    }
    return {};
}

}  // namespace

Result<ServiceHandle> open_service_manager(DWORD access) {
    ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, access));
    if (!manager) return std::unexpected(system_error(GetLastError()).context("opening the service control manager"));
    return manager;
}

namespace {

// Description, failure actions and the start: what every installation does to the service once
// it exists.
Result<void> configure_and_start(SC_HANDLE service) {
    std::wstring description = to_wide(service_description);
    SERVICE_DESCRIPTIONW description_info{description.data()};
    if (ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &description_info) == 0) {
        return std::unexpected(system_error(GetLastError()).context("describing the service"));
    }
    // Restarted after a crash, as the collectors' services are: 10 s, 30 s, then every 60 s;
    // the count starts again after a day without failures.
    SC_ACTION restarts[] = {{SC_ACTION_RESTART, 10000}, {SC_ACTION_RESTART, 30000}, {SC_ACTION_RESTART, 60000}};
    SERVICE_FAILURE_ACTIONSW failure_actions{};
    failure_actions.dwResetPeriod = 86400;
    failure_actions.cActions = static_cast<DWORD>(std::size(restarts));
    failure_actions.lpsaActions = restarts;
    if (ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure_actions) == 0) {
        return std::unexpected(system_error(GetLastError()).context("setting the service's failure actions"));
    }
    // Also when the service stops itself with an error. A service manager that does not know
    // this setting answers ERROR_INVALID_LEVEL; the actions above still cover crashes there.
    SERVICE_FAILURE_ACTIONS_FLAG failure_flag{TRUE};
    if (ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &failure_flag) == 0 &&
        GetLastError() != ERROR_INVALID_LEVEL) {
        return std::unexpected(system_error(GetLastError()).context("setting the service's failure flag"));
    }
    return start_service(service);
}

Result<void> delete_service(SC_HANDLE service) {
    if (auto stopped = stop_service(service); !stopped) return stopped;
    if (DeleteService(service) == 0 && GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE) {
        return std::unexpected(system_error(GetLastError()).context("deleting the service"));
    }
    return {};
}

}  // namespace

Result<ServiceChange> install_service(SC_HANDLE manager, const std::wstring& command_line) {
    const std::wstring name = to_wide(service_name);
    const std::wstring display_name = to_wide(service_display_name);
    constexpr DWORD access = SERVICE_CHANGE_CONFIG | SERVICE_START | SERVICE_STOP | SERVICE_QUERY_STATUS;

    ServiceHandle service(OpenServiceW(manager, name.c_str(), access));
    if (service) {
        // A service that was there before this run stays whatever happens next: it is
        // reconfigured for a repair, and a failure leaves it for the next repair or a removal.
        if (auto stopped = stop_service(service.get()); !stopped) return std::unexpected(stopped.error());
        // LocalSystem takes an empty password.
        if (ChangeServiceConfigW(service.get(), SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                 command_line.c_str(), nullptr, nullptr, L"\0", L"LocalSystem", L"",
                                 display_name.c_str()) == 0) {
            return std::unexpected(system_error(GetLastError()).context("reconfiguring the service"));
        }
        if (auto ready = configure_and_start(service.get()); !ready) return std::unexpected(ready.error());
        return ServiceChange::Reconfigured;
    }
    if (GetLastError() != ERROR_SERVICE_DOES_NOT_EXIST) {
        return std::unexpected(system_error(GetLastError()).context("opening the service"));
    }
    // No account name: LocalSystem.
    service.reset(CreateServiceW(manager, name.c_str(), display_name.c_str(), access | DELETE,
                                 SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                 command_line.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    if (!service) return std::unexpected(system_error(GetLastError()).context("creating the service"));
    // A service that this run created and could not bring up goes again: left behind, it would
    // start with Windows as LocalSystem, and nothing would own it.
    if (auto ready = configure_and_start(service.get()); !ready) {
        if (auto deleted = delete_service(service.get()); !deleted) {
            // Both are reported: what failed, then what failed while undoing it.
            return std::unexpected(
                deleted.error().context("removing the new service again").context(ready.error().message_chain()));
        }
        return std::unexpected(ready.error());
    }
    return ServiceChange::Created;
}

Result<bool> remove_service(SC_HANDLE manager) {
    const std::wstring name = to_wide(service_name);
    ServiceHandle service(OpenServiceW(manager, name.c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
    if (!service) {
        if (GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) return false;
        return std::unexpected(system_error(GetLastError()).context("opening the service"));
    }
    if (auto deleted = delete_service(service.get()); !deleted) return std::unexpected(deleted.error());
    return true;
}

}  // namespace brindlecove::runner
