// Prints the process id that the service manager reports for a service (0 when it has none):
// service-process-id.exe NAME. Exits with the Win32 error code when the service cannot be read.
//
// It loads no more than asking the service manager needs (the name is the command line's last
// word, read without the shell's splitter), so the watchdog's benchmark takes it as the floor of
// any program that asks.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

int main() {
    std::wstring line = GetCommandLineW();
    while (!line.empty() && (line.back() == L' ' || line.back() == L'\t')) line.pop_back();
    const std::size_t space = line.find_last_of(L" \t");
    if (space == std::wstring::npos) return ERROR_INVALID_PARAMETER;
    const std::wstring name = line.substr(space + 1);
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (manager == nullptr) return static_cast<int>(GetLastError());
    SC_HANDLE service = OpenServiceW(manager, name.c_str(), SERVICE_QUERY_STATUS);
    if (service == nullptr) return static_cast<int>(GetLastError());
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status, &needed)) {
        return static_cast<int>(GetLastError());
    }
    std::printf("%lu\n", status.dwProcessId);
    return 0;
}
