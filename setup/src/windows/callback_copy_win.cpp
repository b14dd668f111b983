#include "windows/callback_copy_win.hpp"

#include <windows.h>
#include <bcrypt.h>
#include <sddl.h>

#include <algorithm>
#include <array>
#include <utility>

#include "windows/handle_win.hpp"
#include "windows/system_win.hpp"

namespace brindlecove {
namespace {

Error last_error() { return system_error(GetLastError()); }

// Owned by the Administrators group, inheriting nothing from the Temp folder (where every user
// may create files and folders): the system and administrators alone may change the folder or
// what it holds.
constexpr wchar_t kFolderSecurity[] = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
constexpr wchar_t kCopyName[] = L"brindlecove-setup.exe";

Result<std::wstring> random_folder_name() {
    std::array<UCHAR, 16> bytes{};
    if (BCryptGenRandom(nullptr, bytes.data(), static_cast<ULONG>(bytes.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
        return std::unexpected(Error("the system gave no random numbers"));
    }
    std::wstring name = L"brindlecove-setup-";
    for (const UCHAR byte : bytes) {
        name += L"0123456789abcdef"[byte >> 4];
        name += L"0123456789abcdef"[byte & 0x0F];
    }
    return name;
}

class WinCallbackCopy final : public CallbackCopy {
public:
    WinCallbackCopy(std::wstring folder_path, Handle folder)
        : folder_path_(std::move(folder_path)), folder_(std::move(folder)), file_path_(folder_path_ + L"\\" + kCopyName) {}
    WinCallbackCopy(const WinCallbackCopy&) = delete;
    WinCallbackCopy& operator=(const WinCallbackCopy&) = delete;

    ~WinCallbackCopy() override {
        file_.reset();
        // PowerShell has ended, and its job what it left running; a process that is still
        // going away may hold the copy's image a moment longer.
        bool removed = false;
        for (int attempt = 0; attempt < 20 && !removed; ++attempt) {
            removed = DeleteFileW(file_path_.c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND;
            if (!removed) Sleep(50);
        }
        if (!removed) MoveFileExW(file_path_.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
        FILE_DISPOSITION_INFO disposition{TRUE};
        if (!SetFileInformationByHandle(folder_.get(), FileDispositionInfo, &disposition, sizeof disposition)) {
            MoveFileExW(folder_path_.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
        }
    }

    Result<void> create() {
        file_ = Handle(CreateFileW(file_path_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file_.valid()) return std::unexpected(last_error());
        writing_ = true;
        return {};
    }

    Result<void> write_all(std::span<const std::uint8_t> bytes) override {
        if (!writing_) return std::unexpected(system_error(ERROR_INVALID_HANDLE));
        while (!bytes.empty()) {
            DWORD written = 0;
            const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
            if (!WriteFile(file_.get(), bytes.data(), chunk, &written, nullptr)) return std::unexpected(last_error());
            bytes = bytes.subspan(written);
        }
        return {};
    }

    // Held from now on for reading alone, as the setup started from it holds its own file: it
    // can be run and read, and nobody can change it while it is in use.
    Result<void> finish() override {
        writing_ = false;
        file_.reset();
        file_ = Handle(CreateFileW(file_path_.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file_.valid()) return std::unexpected(last_error());
        return {};
    }

    [[nodiscard]] std::vector<EnvironmentVariable> environment() const override {
        return {{"BRINDLECOVE_SETUP_EXE", path_from_wide(file_path_)}};
    }

private:
    std::wstring folder_path_;
    Handle folder_;
    std::wstring file_path_;
    Handle file_;
    bool writing_ = false;
};

}  // namespace

Result<std::unique_ptr<CallbackCopy>> create_callback_copy_in(const std::wstring& windows_directory) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kFolderSecurity, SDDL_REVISION_1, &descriptor, nullptr)) {
        return std::unexpected(last_error());
    }
    const std::unique_ptr<void, decltype(&LocalFree)> owned(descriptor, &LocalFree);
    Result<std::wstring> name = random_folder_name();
    if (!name) return std::unexpected(name.error());

    std::wstring folder_path = windows_directory;
    if (!folder_path.ends_with(L'\\')) folder_path += L'\\';
    folder_path += L"Temp\\" + *name;
    // Made with its access list in one step, so there is no moment at which another may change
    // it; a folder of that name that is there already is not taken.
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    if (!CreateDirectoryW(folder_path.c_str(), &attributes)) return std::unexpected(last_error());
    // Asked for deletion and shared without it: nobody can rename or remove the folder while the
    // copy is in use.
    Handle folder(CreateFileW(folder_path.c_str(), FILE_LIST_DIRECTORY | DELETE | SYNCHRONIZE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!folder.valid()) {
        const Error error = last_error();
        RemoveDirectoryW(folder_path.c_str());
        return std::unexpected(error);
    }
    auto copy = std::make_unique<WinCallbackCopy>(std::move(folder_path), std::move(folder));
    if (Result<void> created = copy->create(); !created) return std::unexpected(created.error());
    return copy;
}

}  // namespace brindlecove
