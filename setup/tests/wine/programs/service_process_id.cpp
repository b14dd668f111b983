// Prints the process id that the service manager reports for a service (0 when it has none):
// service-process-id.exe NAME. Exits with the Win32 error code when the service cannot be read.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>

int main() {
    int count = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
    if (argv == nullptr || count != 2) return ERROR_INVALID_PARAMETER;
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (manager == nullptr) return static_cast<int>(GetLastError());
    SC_HANDLE service = OpenServiceW(manager, argv[1], SERVICE_QUERY_STATUS);
    if (service == nullptr) return static_cast<int>(GetLastError());
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status, &needed)) {
        return static_cast<int>(GetLastError());
    }
    std::printf("%lu\n", status.dwProcessId);
    return 0;
}
