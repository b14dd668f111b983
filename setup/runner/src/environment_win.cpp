/*
 * Asks Windows for facts about the process and its machine and hands each back as a string or an
 * Error. The functions share no state and can be called in any order. The first two guess a buffer
 * size and call again with a larger one when the answer does not fit.
 */
#include "environment_win.hpp"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "windows/text_win.hpp"

namespace brindlecove::runner {

Result<std::wstring> own_executable_path() {
    // Paths can be up to 32,767 characters; grow the buffer until the name fits.
    for (DWORD capacity = MAX_PATH; capacity <= 32768; capacity *= 2) {
        std::wstring path(capacity, L'\0');
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), capacity);
        if (length == 0) return std::unexpected(system_error(GetLastError()));
        // A name that does not fit is cut and length equals capacity, so only a smaller length
        // proves it whole: 260 of 260 means trying 520.
        if (length < capacity) {
            path.resize(length);
            return path;
        }
    }
    return std::unexpected(system_error(ERROR_INSUFFICIENT_BUFFER));
}

Result<std::string> read_environment_variable(const std::wstring& name) {
    std::wstring value(256, L'\0');
    for (;;) {
        // An empty variable also gives length 0, so a stale error code must be cleared to tell it
        // from a real failure.
        SetLastError(ERROR_SUCCESS);
        const DWORD length = GetEnvironmentVariableW(name.c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (length == 0) {
            const DWORD code = GetLastError();
            if (code == ERROR_ENVVAR_NOT_FOUND || code == ERROR_SUCCESS) {
                return std::unexpected(Error("the environment variable " + to_utf8(name) + " is not set"));
            }
            return std::unexpected(system_error(code));
        }
        // On success length excludes the terminating zero: 300 characters return 301 against 256,
        // then 300 against 301.
        if (length < value.size()) {
            value.resize(length);
            return to_utf8(value);
        }
        // Too small: length is the size needed, terminating zero included.
        value.assign(length, L'\0');
    }
}

Result<std::wstring> program_data_directory() {
    PWSTR path = nullptr;
    const HRESULT result = SHGetKnownFolderPath(FOLDERID_ProgramData, KF_FLAG_DONT_VERIFY, nullptr, &path);
    std::wstring copy;
    if (SUCCEEDED(result) && path != nullptr) copy = path;
    // Windows wants this freed even after a failure, so it comes before the error return; null is
    // allowed.
    CoTaskMemFree(path);
    if (FAILED(result)) {
        return std::unexpected(system_error(static_cast<std::uint32_t>(result)).context("finding the ProgramData folder"));
    }
    return copy;
}

}  // namespace brindlecove::runner
