/*
 * Keeps the agent's configuration file in its own directory under program data, and deletes that
 * directory on request. Saving creates and protects the directories, holds both open so they
 * cannot be swapped, and then replaces the file in one rename. Loading reads a bounded amount and
 * leaves the checking to decode_config. Purging refuses links, then deletes the tree from the
 * leaves up.
 */
#include "data_directory_win.hpp"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>

#include "environment_win.hpp"
#include "handles_win.hpp"
#include "service_command.hpp"
#include "windows/text_win.hpp"

namespace brindlecove::runner {

namespace {

constexpr wchar_t root_directory_name[] = L"Brindlecove";
// Appended to the full path, so "config.json" is written as "config.json.new" in the same
// directory and the rename stays on one volume.
constexpr wchar_t temporary_suffix[] = L".new";

using SecurityDescriptor = std::unique_ptr<void, LocalMemoryFree>;

Error path_error(const Error& cause, const std::wstring& path) {
    return cause.context(to_utf8(path));
}

Result<SecurityDescriptor> protected_security_descriptor() {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (ConvertStringSecurityDescriptorToSecurityDescriptorW(data_directory_security, SDDL_REVISION_1,
                                                             &descriptor, nullptr) == 0) {
        return std::unexpected(system_error(GetLastError()));
    }
    // The conversion allocates the descriptor with LocalAlloc; from here the smart pointer owns
    // it.
    return SecurityDescriptor(descriptor);
}

// Opens a directory itself, never what a link on it points to, and pins it: without shared
// delete access it cannot be renamed or replaced while the handle is open. Empty when absent.
Result<std::optional<KernelHandle>> open_directory(const std::wstring& path, DWORD access, DWORD share) {
    // Backup semantics are required to open a directory at all. The reparse flag opens a link
    // itself, which lets the attribute check below see it.
    KernelHandle handle = own_file_handle(CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING,
                                                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                                      nullptr));
    if (!handle) {
        const DWORD code = GetLastError();
        // The first code means the last name is missing, the second that a parent is. Both count
        // as absent rather than as an error.
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return std::optional<KernelHandle>{};
        return std::unexpected(path_error(system_error(code), path));
    }
    // Asked of the open handle, not the path, so the answer describes the very object that the
    // caller will hold.
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(handle.get(), &info) == 0) {
        return std::unexpected(path_error(system_error(GetLastError()), path));
    }
    // A junction carries the directory attribute as well, so this test has to come before the next
    // one.
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return std::unexpected(Error("refusing " + to_utf8(path) + ": it is a link or junction, not a directory"));
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return std::unexpected(Error("refusing " + to_utf8(path) + ": it is not a directory"));
    }
    return std::optional<KernelHandle>(std::move(handle));
}

// Creates the directory with the protected descriptor unless it exists, then opens it.
Result<KernelHandle> create_directory(const std::wstring& path, SecurityDescriptor& descriptor, DWORD access) {
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor.get(), FALSE};
    // The descriptor applies only to a directory created by this call. The "already exists" code
    // also covers a plain file of that name, which open_directory then refuses.
    if (CreateDirectoryW(path.c_str(), &attributes) == 0 && GetLastError() != ERROR_ALREADY_EXISTS) {
        return std::unexpected(path_error(system_error(GetLastError()), path));
    }
    auto opened = open_directory(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE);
    if (!opened) return std::unexpected(opened.error());
    // Absence right after creation means that the directory vanished in between, so here it is an
    // error.
    if (!opened->has_value()) return std::unexpected(path_error(system_error(ERROR_PATH_NOT_FOUND), path));
    return std::move(**opened);
}

// A directory that already existed may carry anyone's owner and entries: the owner and the
// protected list are set again every time.
Result<void> apply_protection(HANDLE directory, SecurityDescriptor& descriptor) {
    // Both pointers will point into the descriptor; they are not freed separately and are valid
    // only as long as it is.
    PSID owner = nullptr;
    BOOL owner_defaulted = FALSE;
    PACL dacl = nullptr;
    BOOL dacl_present = FALSE;
    BOOL dacl_defaulted = FALSE;
    if (GetSecurityDescriptorOwner(descriptor.get(), &owner, &owner_defaulted) == 0 ||
        GetSecurityDescriptorDacl(descriptor.get(), &dacl_present, &dacl, &dacl_defaulted) == 0) {
        return std::unexpected(system_error(GetLastError()));
    }
    // The PROTECTED flag stops entries from being inherited from the parent. This function returns
    // its error code directly instead of setting the last error.
    const DWORD result = SetSecurityInfo(
        directory, SE_FILE_OBJECT,
        OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, owner,
        nullptr, dacl, nullptr);
    if (result != ERROR_SUCCESS) return std::unexpected(system_error(result));
    return {};
}

// The handles are held for their lifetime alone: while this object exists, neither directory can
// be renamed or replaced, so path keeps naming the protected one.
struct SecuredDirectory {
    std::wstring path;
    KernelHandle root;
    KernelHandle agent;
};

Result<SecuredDirectory> secure_data_directory() {
    auto program_data = program_data_directory();
    if (!program_data) return std::unexpected(program_data.error());
    auto descriptor = protected_security_descriptor();
    if (!descriptor) return std::unexpected(descriptor.error());

    // The root is opened first and stays pinned while the agent's directory is created beneath it.
    const std::wstring root_path = *program_data + L"\\" + root_directory_name;
    // The shared root is protected by whoever creates it; one that exists is left as it is.
    auto root = create_directory(root_path, *descriptor, FILE_READ_ATTRIBUTES);
    if (!root) return std::unexpected(root.error());

    const std::wstring agent_path = root_path + L"\\" + to_wide(service_name);
    // apply_protection needs these rights on the handle: WRITE_DAC for the list and WRITE_OWNER
    // for the owner.
    auto agent = create_directory(agent_path, *descriptor, FILE_READ_ATTRIBUTES | READ_CONTROL | WRITE_DAC | WRITE_OWNER);
    if (!agent) return std::unexpected(agent.error());
    if (auto protection = apply_protection(agent->get(), *descriptor); !protection) {
        return std::unexpected(path_error(protection.error().context("protecting the directory"), agent_path));
    }
    return SecuredDirectory{agent_path, std::move(*root), std::move(*agent)};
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
// written through.
Result<void> replace_file(const std::wstring& path, std::string_view bytes) {
    const std::wstring temporary = path + temporary_suffix;
    // A file left by an interrupted save would make CREATE_NEW fail below. Finding none is the
    // normal case.
    if (DeleteFileW(temporary.c_str()) == 0 && GetLastError() != ERROR_FILE_NOT_FOUND) {
        return std::unexpected(path_error(system_error(GetLastError()), temporary));
    }
    {
        // CREATE_NEW refuses a name that has reappeared, and share mode 0 keeps others out during
        // the write. The block closes the handle before the rename, which would fail on a file
        // still open this way.
        KernelHandle file = own_file_handle(
            CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file) return std::unexpected(path_error(system_error(GetLastError()), temporary));
        auto written = write_all(file.get(), bytes);
        // Flushed before the rename so that the final name does not come to stand for data not yet
        // on disk. It is skipped after a failed write, which keeps the first error.
        if (written && FlushFileBuffers(file.get()) == 0) written = std::unexpected(system_error(GetLastError()));
        if (!written) {
            // Closed first, because a file open without delete sharing cannot be deleted.
            file.reset();
            DeleteFileW(temporary.c_str());
            return std::unexpected(path_error(written.error(), temporary));
        }
    }
    if (MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0) {
        // Read before the cleanup, as DeleteFileW may overwrite the last error.
        const DWORD code = GetLastError();
        DeleteFileW(temporary.c_str());
        return std::unexpected(path_error(system_error(code), path));
    }
    return {};
}

// Search handles must be released with FindClose, not CloseHandle.
struct FindCloser {
    void operator()(HANDLE search) const noexcept { FindClose(search); }
};
using FindHandle = std::unique_ptr<std::remove_pointer_t<HANDLE>, FindCloser>;

// Deletes a directory's contents and then the directory. A link inside is removed itself; what
// it points to is never entered.
Result<void> delete_tree(const std::wstring& directory) {
    WIN32_FIND_DATAW entry{};
    const std::wstring pattern = directory + L"\\*";
    HANDLE first = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, 0);
    if (first == INVALID_HANDLE_VALUE) return std::unexpected(path_error(system_error(GetLastError()), directory));
    FindHandle search(first);
    do {
        const std::wstring name = entry.cFileName;
        // The pattern also matches these two; following them would recurse into this directory
        // again or into its parent.
        if (name == L"." || name == L"..") continue;
        const std::wstring child = directory + L"\\" + name;
        const DWORD attributes = entry.dwFileAttributes;
        const bool is_directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        const bool is_link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        // A directory link has both attributes, so it skips the recursion and is removed by
        // RemoveDirectoryW below.
        if (is_directory && !is_link) {
            if (auto deleted = delete_tree(child); !deleted) return deleted;
            continue;
        }
        // DeleteFileW refuses read-only files. The result is not checked because a failure shows
        // up in the deletion that follows.
        if (!is_link && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
            SetFileAttributesW(child.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
        }
        const BOOL removed = is_directory ? RemoveDirectoryW(child.c_str()) : DeleteFileW(child.c_str());
        if (removed == 0) return std::unexpected(path_error(system_error(GetLastError()), child));
    } while (FindNextFileW(search.get(), &entry) != 0);
    // FindNextFileW returns zero both at the end and on failure; only this code tells them apart.
    if (GetLastError() != ERROR_NO_MORE_FILES) {
        return std::unexpected(path_error(system_error(GetLastError()), directory));
    }
    // An open search keeps the directory in use, so it is closed before the directory is removed.
    search.reset();
    if (RemoveDirectoryW(directory.c_str()) == 0) {
        return std::unexpected(path_error(system_error(GetLastError()), directory));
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
    // The directory object lives until replace_file has returned, so both pins cover the write and
    // the rename.
    return replace_file(directory->path + L"\\" + to_wide(config_file_name), encode_config(config));
}

Result<AgentConfig> load_config() {
    auto directory = data_directory_path();
    if (!directory) return std::unexpected(directory.error());
    const std::wstring path = *directory + L"\\" + to_wide(config_file_name);
    // Sharing only reads means that a save cannot replace the file while it is being loaded.
    KernelHandle file = own_file_handle(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return std::unexpected(path_error(system_error(GetLastError()), path));
    LARGE_INTEGER size{};
    if (GetFileSizeEx(file.get(), &size) == 0) return std::unexpected(path_error(system_error(GetLastError()), path));
    // Checked before allocating. The limit of 65536 bytes also makes the DWORD cast in the read
    // loop lossless.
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
        // The file ended before its reported size; the resize below drops the unfilled zero bytes
        // so that they don't reach the parser.
        if (read == 0) break;
        filled += read;
    }
    text.resize(filled);
    return decode_config(text);
}

// True when a directory was deleted, false when there was none. An error may leave part of the
// tree deleted, and a later call goes on with what remains.
Result<bool> purge_data_directory() {
    auto program_data = program_data_directory();
    if (!program_data) return std::unexpected(program_data.error());
    const std::wstring root_path = *program_data + L"\\" + root_directory_name;
    const std::wstring agent_path = root_path + L"\\" + to_wide(service_name);

    // The root stays pinned while the agent's directory goes; the root itself is kept.
    auto root = open_directory(root_path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE);
    if (!root) return std::unexpected(root.error());
    if (!root->has_value()) return false;
    {
        // Opened only to refuse a link and to notice absence. The handle closes with this block,
        // since an open one would hold up the directory's final removal.
        auto agent = open_directory(agent_path, FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
        if (!agent) return std::unexpected(agent.error());
        if (!agent->has_value()) return false;
    }
    if (auto deleted = delete_tree(agent_path); !deleted) return std::unexpected(deleted.error());
    return true;
}

}  // namespace brindlecove::runner
