#include "data_directory_win.hpp"

#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "environment_win.hpp"
#include "handles_win.hpp"
#include "service_command.hpp"
#include "windows/file_tree_win.hpp"
#include "windows/text_win.hpp"

namespace brindlecove::runner {

namespace {

constexpr wchar_t root_directory_name[] = L"Brindlecove";
constexpr wchar_t temporary_suffix[] = L".new";
// The configuration file is written with its own protection, whatever the folder passes on.
constexpr wchar_t config_file_security[] = L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)";

using SecurityDescriptor = std::unique_ptr<void, LocalMemoryFree>;
using windows::HeldFolder;

Error path_error(const Error& cause, const std::wstring& path) {
    return cause.context(to_utf8(path));
}

Result<SecurityDescriptor> security_descriptor(const wchar_t* sddl) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, nullptr) == 0) {
        return std::unexpected(system_error(GetLastError()));
    }
    return SecurityDescriptor(descriptor);
}

Result<HeldFolder> existing(Result<std::optional<HeldFolder>> held, const std::wstring& path) {
    if (!held) return std::unexpected(held.error());
    if (!held->has_value()) return std::unexpected(path_error(system_error(ERROR_PATH_NOT_FOUND), path));
    return std::move(**held);
}

// The data directory, created if missing and protected before anything is written into it:
// whatever someone else left inside it (their own folders and files, links) gets the owner
// Administrators and the directory's protection, or goes if it is a link, so that nobody but
// LocalSystem and Administrators can write there. The result holds the directory and every
// folder above it in place while it lives.
Result<HeldFolder> secure_data_directory() {
    auto program_data = program_data_directory();
    if (!program_data) return std::unexpected(program_data.error());
    auto descriptor = security_descriptor(windows::protected_folder_security);
    if (!descriptor) return std::unexpected(descriptor.error());

    auto base = existing(windows::hold_folder(*program_data), *program_data);
    if (!base) return std::unexpected(base.error());
    // The shared root is protected by whoever creates it; one that exists is the installation
    // script's to protect, for every agent kind.
    auto root = existing(base->child(root_directory_name, 0, descriptor->get()), base->path());
    if (!root) return std::unexpected(root.error());
    auto agent = existing(root->child(to_wide(service_name), READ_CONTROL | WRITE_DAC | WRITE_OWNER, descriptor->get()),
                          root->path());
    if (!agent) return std::unexpected(agent.error());
    if (auto secured = windows::secure_tree(*agent); !secured) return std::unexpected(secured.error());
    return agent;
}

Result<void> write_all(HANDLE file, std::string_view bytes) {
    while (!bytes.empty()) {
        // WriteFile counts in a DWORD, so the size is capped at 1 MiB a call; 2.5 MiB takes three
        // calls if each one completes.
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
        DWORD written = 0;
        if (WriteFile(file, bytes.data(), chunk, &written, nullptr) == 0) {
            return std::unexpected(system_error(GetLastError()));
        }
        // Success with nothing written would otherwise repeat forever.
        if (written == 0) return std::unexpected(system_error(ERROR_WRITE_FAULT));
        bytes.remove_prefix(written);
    }
    return {};
}

// The new text goes to a fresh file that replaces the old one by a rename: a reader never sees
// half a file, and a name left inside by someone else (a hard link, say) is unlinked, never
// written through. The paths stay where they lead while the caller holds the folder.
Result<void> replace_file(const std::wstring& path, std::string_view bytes) {
    auto descriptor = security_descriptor(config_file_security);
    if (!descriptor) return std::unexpected(descriptor.error());
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor->get(), FALSE};
    const std::wstring temporary = path + temporary_suffix;
    if (DeleteFileW(temporary.c_str()) == 0 && GetLastError() != ERROR_FILE_NOT_FOUND) {
        return std::unexpected(path_error(system_error(GetLastError()), temporary));
    }
    {
        KernelHandle file = own_file_handle(CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                                                        FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file) return std::unexpected(path_error(system_error(GetLastError()), temporary));
        auto written = write_all(file.get(), bytes);
        if (written && FlushFileBuffers(file.get()) == 0) written = std::unexpected(system_error(GetLastError()));
        if (!written) {
            file.reset();
            DeleteFileW(temporary.c_str());
            return std::unexpected(path_error(written.error(), temporary));
        }
    }
    if (MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0) {
        const DWORD code = GetLastError();
        DeleteFileW(temporary.c_str());
        return std::unexpected(path_error(system_error(code), path));
    }
    return {};
}

}  // namespace

// Only builds the path and creates nothing. It must name the same place as secure_data_directory
// and purge_data_directory.
Result<std::wstring> data_directory_path() {
    auto program_data = program_data_directory();
    if (!program_data) return std::unexpected(program_data.error());
    return *program_data + L"\\" + root_directory_name + L"\\" + to_wide(service_name);
}

Result<void> save_config(const AgentConfig& config) {
    auto directory = secure_data_directory();
    if (!directory) return std::unexpected(directory.error());
    return replace_file(directory->path() + L"\\" + to_wide(config_file_name), encode_config(config));
}

Result<AgentConfig> load_config() {
    auto directory = data_directory_path();
    if (!directory) return std::unexpected(directory.error());
    // Read through a directory reached without links and held while the file is read.
    auto held = existing(windows::hold_folder(*directory), *directory);
    if (!held) return std::unexpected(held.error());
    const std::wstring path = held->path() + L"\\" + to_wide(config_file_name);
    KernelHandle file = own_file_handle(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                                    OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) return std::unexpected(path_error(system_error(GetLastError()), path));
    LARGE_INTEGER size{};
    if (GetFileSizeEx(file.get(), &size) == 0) return std::unexpected(path_error(system_error(GetLastError()), path));
    if (size.QuadPart < 0 || static_cast<std::uint64_t>(size.QuadPart) > max_config_size) {
        return std::unexpected(Error("the agent configuration is damaged"));
    }
    std::string text(static_cast<std::size_t>(size.QuadPart), '\0');
    std::size_t filled = 0;
    while (filled < text.size()) {
        DWORD read = 0;
        if (ReadFile(file.get(), text.data() + filled, static_cast<DWORD>(text.size() - filled), &read, nullptr) == 0) {
            return std::unexpected(path_error(system_error(GetLastError()), path));
        }
        if (read == 0) break;
        filled += read;
    }
    text.resize(filled);
    return decode_config(text);
}

Result<bool> purge_data_directory() {
    auto directory = data_directory_path();
    if (!directory) return std::unexpected(directory.error());
    return windows::remove_tree(*directory);
}

}  // namespace brindlecove::runner
