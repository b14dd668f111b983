// A service that never finishes its start, the way a collector waiting for its configuration
// behaves: it reports START_PENDING, with a new checkpoint every two seconds, and never RUNNING.
//
// Windows' service manager records a service as stopped (1067) once its process ends; Wine's
// does not notice. So the bench ends this process through an event named after its process id
// (Global\hung-start-service-PID), and the process records that stop on its way out;
// `hung-start-service.exe --end PID` sets that event from a shell.
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace {

SERVICE_STATUS_HANDLE status_handle = nullptr;

// Nothing is done on a control: the service is busy starting.
DWORD WINAPI handle_control(DWORD control, DWORD, void*, void*) {
    return control == SERVICE_CONTROL_INTERROGATE ? NO_ERROR : ERROR_CALL_NOT_IMPLEMENTED;
}

void WINAPI service_main(DWORD, wchar_t** argv) {
    wchar_t event_name[64];
    std::swprintf(event_name, 64, L"Global\\hung-start-service-%lu", GetCurrentProcessId());
    const HANDLE end = CreateEventW(nullptr, TRUE, FALSE, event_name);
    status_handle = RegisterServiceCtrlHandlerExW(argv[0], handle_control, nullptr);
    if (end == nullptr || status_handle == nullptr) return;
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = SERVICE_START_PENDING;
    status.dwControlsAccepted = SERVICE_ACCEPT_STOP;
    status.dwWaitHint = 10000;
    for (DWORD checkpoint = 1;; ++checkpoint) {
        status.dwCheckPoint = checkpoint;
        SetServiceStatus(status_handle, &status);
        if (WaitForSingleObject(end, 2000) == WAIT_OBJECT_0) break;
    }
    status.dwCurrentState = SERVICE_STOPPED;
    status.dwControlsAccepted = 0;
    status.dwWin32ExitCode = ERROR_PROCESS_ABORTED;
    status.dwCheckPoint = 0;
    status.dwWaitHint = 0;
    SetServiceStatus(status_handle, &status);
    ExitProcess(1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--end") == 0) {
        wchar_t event_name[64];
        std::swprintf(event_name, 64, L"Global\\hung-start-service-%lu", std::strtoul(argv[2], nullptr, 10));
        const HANDLE end = OpenEventW(EVENT_MODIFY_STATE, FALSE, event_name);
        return end != nullptr && SetEvent(end) ? 0 : 1;
    }
    wchar_t name[] = L"";
    SERVICE_TABLE_ENTRYW table[] = {{name, service_main}, {nullptr, nullptr}};
    return StartServiceCtrlDispatcherW(table) ? 0 : 1;
}
