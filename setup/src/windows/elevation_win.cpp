/*
 * Reports whether the process runs elevated, and can start the same program again through the
 * shell's "runas" verb and wait for it. relaunch_elevated gathers the program path and the current
 * arguments, appends kRelaunchedOption, and has elevation_parameters join them into one string for
 * ShellExecuteExW. Each step that can fail before that call returns early, so no second process
 * exists when one does. The new process's exit code becomes the result.
 */
#include <windows.h>

#include <objbase.h>
#include <shellapi.h>

#include <bit>
#include <memory>
#include <string>
#include <vector>

#include "elevation_args.hpp"
#include "platform.hpp"
#include "windows/text_win.hpp"
#include "windows_quoting.hpp"

namespace brindlecove {
namespace {

// Long paths go up to 32767 characters; past that, something is wrong.
constexpr DWORD kLongestPath = 32768;

// Doubles the buffer from 260 characters until the path fits; the last size tried is 33280, the
// first one past kLongestPath.
Result<std::wstring> own_path() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const auto size = static_cast<DWORD>(path.size());
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), size);
        if (length == 0) return std::unexpected(system_error(GetLastError()));
        // A length equal to the buffer size means truncation. On success the length excludes the
        // terminating NUL, so the resize drops it.
        if (length < size) {
            path.resize(length);
            return path;
        }
        // Truncated: try again with a larger buffer.
        if (size >= kLongestPath) return std::unexpected(system_error(ERROR_INSUFFICIENT_BUFFER));
        path.resize(static_cast<std::size_t>(size) * 2);
    }
}

// The process's arguments after the program path, as UTF-8.
Result<std::vector<std::string>> own_arguments() {
    // CommandLineToArgvW is used only when split_plain_command_line gives no result; both branches
    // skip entry 0, the program path.
    if (const auto plain = split_plain_command_line(GetCommandLineW())) {
        std::vector<std::string> arguments;
        for (std::size_t i = 1; i < plain->size(); ++i) arguments.push_back(to_utf8((*plain)[i]));
        return arguments;
    }
    int count = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
    if (argv == nullptr) return std::unexpected(system_error(GetLastError()));
    // The pointers and the strings share one allocation, so a single LocalFree releases all of it,
    // after the loop has copied the texts.
    const std::unique_ptr<LPWSTR, decltype(&LocalFree)> release(argv, &LocalFree);
    std::vector<std::string> arguments;
    for (int i = 1; i < count; ++i) arguments.push_back(to_utf8(argv[i]));
    return arguments;
}

class WinElevation final : public Elevation {
public:
    bool is_elevated() override {
        HANDLE token = nullptr;
        // A token that cannot be opened or queried counts as not elevated.
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
        TOKEN_ELEVATION elevation{};
        DWORD returned = 0;
        const BOOL queried =
            GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &returned);
        CloseHandle(token);
        return queried && elevation.TokenIsElevated != 0;
    }

    Result<std::int32_t> relaunch_elevated() override {
        const auto path = own_path();
        if (!path) return std::unexpected(path.error());
        auto arguments = own_arguments();
        if (!arguments) return std::unexpected(arguments.error());
        arguments->emplace_back(kRelaunchedOption);
        // Checked before anything starts.
        const auto parameters = elevation_parameters(*arguments);
        if (!parameters) return std::unexpected(parameters.error());
        const std::wstring wide_parameters = to_wide(*parameters);

        static_assert(sizeof(SHELLEXECUTEINFOW) == 112, "the launch record of 64-bit Windows");
        SHELLEXECUTEINFOW launch{};
        launch.cbSize = sizeof launch;
        // NOCLOSEPROCESS asks for the process handle, which this function must then close. NOASYNC
        // makes the call complete its work before it returns, since this thread runs no message
        // loop afterwards.
        launch.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC;
        launch.hwnd = nullptr;
        launch.lpVerb = L"runas";
        launch.lpFile = path->c_str();
        launch.lpParameters = wide_parameters.c_str();
        launch.lpDirectory = nullptr;
        launch.nShow = SW_SHOWNORMAL;
        // The shell may hand the verb to COM handlers; it wants COM on the calling thread.
        const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
        const BOOL started = ShellExecuteExW(&launch);
        // Read at once, because CoUninitialize may overwrite the thread's last error.
        const DWORD start_error = GetLastError();
        // Only a successful CoInitializeEx is balanced, S_FALSE included. It fails when the thread
        // already uses another COM mode, and that initialization is not ours to undo.
        if (SUCCEEDED(com)) CoUninitialize();
        if (!started) return std::unexpected(elevation_refused(start_error));

        // The shell may start nothing we can wait for (no process handle); the code then stays 1.
        DWORD exit_code = 1;
        if (launch.hProcess != nullptr) {
            WaitForSingleObject(launch.hProcess, INFINITE);
            if (!GetExitCodeProcess(launch.hProcess, &exit_code)) exit_code = 1;
            CloseHandle(launch.hProcess);
        }
        // Keeps the bits and changes only the sign reading: 0xC0000005 becomes -1073741819.
        return std::bit_cast<std::int32_t>(exit_code);
    }
};

}  // namespace

std::unique_ptr<Elevation> make_elevation() { return std::make_unique<WinElevation>(); }

}  // namespace brindlecove
