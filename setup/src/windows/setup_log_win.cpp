#include "windows/setup_log_win.hpp"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <vector>

#include "windows/system_win.hpp"

namespace brindlecove {
namespace {

// The installation script's protection of its data folders: full control for LocalSystem and
// the Administrators, who also own it; nothing inherited from above.
constexpr wchar_t kProtectedFolder[] = L"O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
// Above this the log becomes setup.log.1, as the script rotates it.
constexpr ULONGLONG kLogLimitBytes = 1048576;
// Another run's append holds the file for a moment; a record is never worth holding a run up.
constexpr int kSharingRetries = 30;
constexpr DWORD kSharingPauseMs = 100;

struct LocalFree_ {
    void operator()(void* p) const noexcept { LocalFree(p); }
};
using SecurityDescriptor = std::unique_ptr<void, LocalFree_>;

Error last_error() { return system_error(GetLastError()); }

// Every existing element of the path, up to the drive's root, read without following it.
Result<void> refuse_reparse_points(std::wstring path) {
    for (;;) {
        const DWORD attributes = GetFileAttributesW(path.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            return std::unexpected(Error("Setup paths must not contain junctions or symbolic links."));
        }
        const std::size_t slash = path.find_last_of(L"\\/");
        if (slash == std::wstring::npos || slash == 0 || path[slash - 1] == L':') return {};
        path.resize(slash);
    }
}

// Creates the folder protected, or protects it again (owner and list) as the script does at
// every run.
Result<void> protect_folder(const std::wstring& path) {
    PSECURITY_DESCRIPTOR raw = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kProtectedFolder, SDDL_REVISION_1, &raw, nullptr)) {
        return std::unexpected(last_error());
    }
    const SecurityDescriptor descriptor(raw);
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};
    if (CreateDirectoryW(path.c_str(), &attributes)) return {};
    if (GetLastError() != ERROR_ALREADY_EXISTS) return std::unexpected(last_error());
    const DWORD existing = GetFileAttributesW(path.c_str());
    if (existing == INVALID_FILE_ATTRIBUTES) return std::unexpected(last_error());
    if ((existing & FILE_ATTRIBUTE_DIRECTORY) == 0) return std::unexpected(system_error(ERROR_DIRECTORY));
    PSID owner = nullptr;
    BOOL owner_defaulted = FALSE;
    PACL dacl = nullptr;
    BOOL dacl_present = FALSE;
    BOOL dacl_defaulted = FALSE;
    if (!GetSecurityDescriptorOwner(descriptor.get(), &owner, &owner_defaulted) ||
        !GetSecurityDescriptorDacl(descriptor.get(), &dacl_present, &dacl, &dacl_defaulted)) {
        return std::unexpected(last_error());
    }
    std::vector<wchar_t> name(path.begin(), path.end());
    name.push_back(L'\0');
    const DWORD set = SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                            OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                                PROTECTED_DACL_SECURITY_INFORMATION,
                                            owner, nullptr, dacl, nullptr);
    if (set != ERROR_SUCCESS) return std::unexpected(system_error(set));
    return {};
}

Result<void> append(const std::wstring& path, std::string_view text) {
    HANDLE file = INVALID_HANDLE_VALUE;
    for (int attempt = 0;; ++attempt) {
        file = CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) break;
        if (GetLastError() != ERROR_SHARING_VIOLATION || attempt == kSharingRetries) return std::unexpected(last_error());
        Sleep(kSharingPauseMs);
    }
    const char* data = text.data();
    std::size_t left = text.size();
    Result<void> result;
    while (left > 0) {
        DWORD written = 0;
        if (!WriteFile(file, data, static_cast<DWORD>(left), &written, nullptr)) {
            result = std::unexpected(last_error());
            break;
        }
        data += written;
        left -= written;
    }
    CloseHandle(file);
    return result;
}

}  // namespace

Result<void> append_setup_log_win(const std::optional<std::string>& agent, std::string_view record) {
    const DWORD needed = GetEnvironmentVariableW(L"ProgramData", nullptr, 0);
    if (needed == 0) return std::unexpected(Error("the ProgramData folder is not known"));
    std::wstring program_data(needed, L'\0');
    program_data.resize(GetEnvironmentVariableW(L"ProgramData", program_data.data(), needed));
    std::vector<std::wstring> folders{program_data + L"\\Brindlecove"};
    if (agent) folders.push_back(folders.front() + L"\\" + wide_path(*agent));
    if (Result<void> checked = refuse_reparse_points(folders.back()); !checked) return checked;
    for (const std::wstring& folder : folders) {
        if (Result<void> protected_ = protect_folder(folder); !protected_) return protected_;
    }
    const std::wstring log = folders.back() + L"\\setup.log";
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (GetFileAttributesExW(log.c_str(), GetFileExInfoStandard, &data)) {
        const ULONGLONG size = (static_cast<ULONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
        if (size > kLogLimitBytes) MoveFileExW(log.c_str(), (log + L".1").c_str(), MOVEFILE_REPLACE_EXISTING);
    }
    return append(log, record);
}

}  // namespace brindlecove
