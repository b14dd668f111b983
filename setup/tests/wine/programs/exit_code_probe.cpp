// Runs a program with this process's standard handles, waits for it and writes its exit code,
// as a signed 32-bit decimal number, to a file: Wine hands only the low 8 bits of an exit
// code back to the Unix side.
//
// Usage: exit-code-probe.exe REPORT-FILE PROGRAM [ARGUMENT...]
// Arguments are passed on with standard quoting. Exits with the program's exit code, or 99
// when the program cannot be started.
//
// With BRINDLECOVE_PROBE_STATION set, the program runs on a window station of that name that
// this probe creates without WSF_VISIBLE, as a service's station in session 0 is.
#include <windows.h>
#include <shellapi.h>

#include <string>

namespace {

std::wstring quote(const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) return argument;
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out.push_back(c);
    }
    out.append(backslashes * 2, L'\\');
    out.push_back(L'"');
    return out;
}

HANDLE inheritable(DWORD which) {
    HANDLE copy = nullptr;
    const HANDLE h = GetStdHandle(which);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return nullptr;
    DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS);
    return copy;
}

}  // namespace

int main() {
    int count = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
    if (argv == nullptr || count < 3) return 99;
    const std::wstring report = argv[1];
    std::wstring command_line = quote(argv[2]);
    for (int i = 3; i < count; ++i) command_line += L" " + quote(argv[i]);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    wchar_t station_name[256] = {};
    std::wstring desktop;
    if (GetEnvironmentVariableW(L"BRINDLECOVE_PROBE_STATION", station_name, 256) > 0) {
        // Kept open until the program ends: a station lives as long as a handle to it.
        const HWINSTA own = GetProcessWindowStation();
        const HWINSTA station = CreateWindowStationW(station_name, 0, WINSTA_ALL_ACCESS, nullptr);
        if (station == nullptr || !SetProcessWindowStation(station)) return 99;
        if (CreateDesktopW(L"Default", nullptr, nullptr, 0, GENERIC_ALL, nullptr) == nullptr) return 99;
        SetProcessWindowStation(own);
        desktop = std::wstring(station_name) + L"\\Default";
        startup.lpDesktop = desktop.data();
    }
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = inheritable(STD_INPUT_HANDLE);
    startup.hStdOutput = inheritable(STD_OUTPUT_HANDLE);
    startup.hStdError = inheritable(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(argv[2], command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info)) {
        return 99;
    }
    WaitForSingleObject(info.hProcess, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(info.hProcess, &code);
    const std::string text = std::to_string(static_cast<int>(code)) + "\n";
    const HANDLE file = CreateFileW(report.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
        CloseHandle(file);
    }
    ExitProcess(code);
}
