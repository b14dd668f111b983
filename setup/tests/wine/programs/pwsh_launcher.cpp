// powershell.exe for the tests' Wine prefix that runs the real PowerShell 7 (Windows build)
// installed at C:\Program Files\PowerShell\7\pwsh.exe. It passes its arguments on unchanged
// except one: when a module file "WineShims.psm1" lies beside this program, the text after
// -Command is prefixed with an Import-Module of it, so that the few Windows features Wine lacks
// are stood in for before the command runs.
//
// Wine needs the launcher for two reasons: pwsh.exe started without a console (the setup starts
// powershell.exe with CREATE_NO_WINDOW) prints nothing and exits with 0 under Wine, so pwsh is
// started again with CREATE_NO_WINDOW and the three standard handles passed on explicitly; and
// the exit code has to come back through this process.
//
// Exit code: pwsh's own, or 97 with a line on standard error when pwsh cannot be started.
#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "windows/text_win.hpp"
#include "windows_quoting.hpp"

namespace {

using brindlecove::to_utf8;
using brindlecove::to_wide;

const wchar_t* const kPwsh = L"C:\\Program Files\\PowerShell\\7\\pwsh.exe";

void fail(const std::string& text) {
    const std::string line = "powershell launcher: " + text + "\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    ExitProcess(97);
}

// The module beside this program, or "" when there is none.
std::string shim_module() {
    std::wstring path(32768, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0 || n >= path.size()) return {};
    path.resize(n);
    path = path.substr(0, path.find_last_of(L"\\/") + 1) + L"WineShims.psm1";
    if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) return {};
    return to_utf8(path);
}

std::string single_quoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) {
        out.push_back(c);
        if (c == '\'') out.push_back('\'');
    }
    return out + "'";
}

void make_inheritable(DWORD which) {
    const HANDLE h = GetStdHandle(which);
    if (h != nullptr && h != INVALID_HANDLE_VALUE) SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
}

}  // namespace

int main() {
    int count = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
    if (argv == nullptr) fail("cannot read the command line");
    std::vector<std::string> args;
    for (int i = 1; i < count; ++i) args.push_back(to_utf8(argv[i]));
    LocalFree(argv);

    const std::string module = shim_module();
    if (!module.empty()) {
        for (std::size_t i = 0; i + 1 < args.size(); ++i) {
            if (args[i] == "-Command") {
                args[i + 1] = "Import-Module -Name " + single_quoted(module) + "; " + args[i + 1];
                break;
            }
        }
    }

    std::wstring command_line = to_wide(brindlecove::windows_command_line(to_utf8(kPwsh), args));
    make_inheritable(STD_INPUT_HANDLE);
    make_inheritable(STD_OUTPUT_HANDLE);
    make_inheritable(STD_ERROR_HANDLE);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    const DWORD flags = GetConsoleWindow() == nullptr ? CREATE_NO_WINDOW : 0;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(kPwsh, command_line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr, &startup, &process)) {
        fail("cannot start pwsh.exe (error " + std::to_string(GetLastError()) + ")");
    }
    CloseHandle(process.hThread);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 1;
    if (!GetExitCodeProcess(process.hProcess, &code)) fail("cannot read the exit code of pwsh.exe");
    CloseHandle(process.hProcess);
    ExitProcess(code);
}
