#include "windows/file_tree_win.hpp"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <winternl.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "file_tree.hpp"
#include "windows/text_win.hpp"

namespace brindlecove::windows {

namespace {

using file_tree::EntryAction;
using file_tree::EntryFacts;
using file_tree::EntryKind;

struct HandleCloser {
    void operator()(HANDLE handle) const noexcept {
        if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    }
};
using Handle = std::unique_ptr<std::remove_pointer_t<HANDLE>, HandleCloser>;

struct LocalFree_ {
    void operator()(void* memory) const noexcept {
        if (memory != nullptr) LocalFree(memory);
    }
};
using SecurityDescriptor = std::unique_ptr<void, LocalFree_>;

constexpr NTSTATUS status_object_name_not_found = static_cast<NTSTATUS>(0xC0000034);
constexpr NTSTATUS status_object_path_not_found = static_cast<NTSTATUS>(0xC000003A);
constexpr NTSTATUS status_delete_pending = static_cast<NTSTATUS>(0xC0000056);

// FileDispositionInfoEx, which the MinGW headers declare only for newer targets.
constexpr auto file_disposition_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);

// Deeper than any folder the product makes; a tree deeper than this was made to exhaust the walk.
constexpr int max_depth = 256;
// Passes over a folder whose entries do not all go at once (a scanner holding one open).
constexpr int max_passes = 5;
constexpr DWORD pass_pause_ms = 200;

// What descendants of a protected folder inherit from it, as an explicit descriptor: setting it
// through the handle changes this one object, where SetSecurityInfo would go on by path to
// everything below it.
constexpr wchar_t inherited_folder_security[] = L"O:BAD:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)";
constexpr wchar_t inherited_file_security[] = L"O:BAD:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)";

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Without FILE_SHARE_DELETE, and asked for with an access that takes part in sharing checks
// (listing is reading): nobody can open the folder to rename or delete it while it is held.
constexpr DWORD share_pinned = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr DWORD folder_access = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
constexpr DWORD security_access = READ_CONTROL | WRITE_DAC | WRITE_OWNER;

Error at(const Error& cause, const std::wstring& path) { return cause.context(to_utf8(path)); }

std::wstring join(const std::wstring& folder, std::wstring_view name) {
    std::wstring path = folder;
    if (!path.ends_with(L'\\')) path += L'\\';
    path += name;
    return path;
}

Error changed(const std::wstring& path) {
    return Error(to_utf8(path) + " changed while it was being walked; nothing behind it was touched");
}

Result<SecurityDescriptor> descriptor_from(const wchar_t* sddl) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, nullptr) == 0) {
        return std::unexpected(system_error(GetLastError()));
    }
    return SecurityDescriptor(descriptor);
}

// The walk reads and deletes what it finds whatever its access list says, as backup software
// does: the privileges are turned on for this thread alone, while the walk runs. Without them
// (a caller that is not elevated, or a thread that already impersonates someone) the access
// lists decide as usual.
class BackupPrivileges {
public:
    BackupPrivileges() {
        HANDLE existing = nullptr;
        if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &existing) != 0) {
            CloseHandle(existing);
            return;
        }
        if (ImpersonateSelf(SecurityImpersonation) == 0) return;
        impersonating_ = true;
        HANDLE token = nullptr;
        if (OpenThreadToken(GetCurrentThread(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, TRUE, &token) == 0) return;
        const Handle owned(token);
        for (const wchar_t* name : {L"SeBackupPrivilege", L"SeRestorePrivilege", L"SeTakeOwnershipPrivilege"}) {
            TOKEN_PRIVILEGES privileges{};
            privileges.PrivilegeCount = 1;
            privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
            if (LookupPrivilegeValueW(nullptr, name, &privileges.Privileges[0].Luid) != 0) {
                AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr);
            }
        }
    }
    ~BackupPrivileges() {
        if (impersonating_) RevertToSelf();
    }
    BackupPrivileges(const BackupPrivileges&) = delete;
    BackupPrivileges& operator=(const BackupPrivileges&) = delete;

private:
    bool impersonating_ = false;
};

struct Opened {
    Handle handle;
    NTSTATUS status = 0;
};

// NtCreateFile relative to an open folder: the only way to reach a name through the folder
// that was checked rather than through a path that could lead elsewhere by now.
Opened open_relative(HANDLE parent, std::wstring_view name, DWORD access, DWORD share, ULONG disposition,
                     ULONG options, PSECURITY_DESCRIPTOR create_with = nullptr) {
    Opened opened;
    if (name.size() * sizeof(wchar_t) > std::numeric_limits<USHORT>::max()) {
        opened.status = status_object_name_not_found;
        return opened;
    }
    UNICODE_STRING unicode_name{static_cast<USHORT>(name.size() * sizeof(wchar_t)),
                                static_cast<USHORT>(name.size() * sizeof(wchar_t)), const_cast<PWSTR>(name.data())};
    OBJECT_ATTRIBUTES attributes{};
    InitializeObjectAttributes(&attributes, &unicode_name, OBJ_CASE_INSENSITIVE, parent, create_with);
    IO_STATUS_BLOCK io{};
    HANDLE handle = nullptr;
    opened.status = NtCreateFile(&handle, access, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL, share, disposition,
                                 options | FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT |
                                     FILE_SYNCHRONOUS_IO_NONALERT,
                                 nullptr, 0);
    if (NT_SUCCESS(opened.status)) opened.handle.reset(handle);
    return opened;
}

bool is_missing(NTSTATUS status) {
    return status == status_object_name_not_found || status == status_object_path_not_found;
}

Error status_error(NTSTATUS status) { return system_error(RtlNtStatusToDosError(status)); }

struct HandleInfo {
    DWORD attributes = 0;
    std::uint64_t id = 0;
    DWORD names = 0;
};

Result<HandleInfo> handle_info(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(handle, &info) == 0) return std::unexpected(system_error(GetLastError()));
    return HandleInfo{info.dwFileAttributes, (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow,
                      info.nNumberOfLinks};
}

bool is_link(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }
bool is_folder(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }

// Opens one element of a path as a folder and checks, through the handle, that it is one.
Result<std::optional<Handle>> open_folder_element(HANDLE parent, std::wstring_view name, const std::wstring& path,
                                                  DWORD access, PSECURITY_DESCRIPTOR create_with) {
    Opened opened = open_relative(parent, name, folder_access | access, share_pinned,
                                  create_with != nullptr ? FILE_OPEN_IF : FILE_OPEN, FILE_DIRECTORY_FILE, create_with);
    if (is_missing(opened.status)) return std::optional<Handle>{};
    if (!NT_SUCCESS(opened.status)) return std::unexpected(at(status_error(opened.status), path));
    auto info = handle_info(opened.handle.get());
    if (!info) return std::unexpected(at(info.error(), path));
    if (is_link(info->attributes)) {
        return std::unexpected(Error("refusing " + to_utf8(path) + ": it is a link or junction, not a folder"));
    }
    if (!is_folder(info->attributes)) return std::unexpected(Error("refusing " + to_utf8(path) + ": it is not a folder"));
    return std::optional<Handle>(std::move(opened.handle));
}

struct Entry {
    std::wstring name;
    std::uint64_t id = 0;
    DWORD attributes = 0;
};

// The folder's entries as its handle lists them, "." and ".." left out.
Result<std::vector<Entry>> list_folder(HANDLE folder) {
    std::vector<Entry> entries;
    std::vector<std::uint64_t> buffer(64 * 1024 / sizeof(std::uint64_t));
    FILE_INFO_BY_HANDLE_CLASS request = FileIdBothDirectoryRestartInfo;
    for (;;) {
        if (GetFileInformationByHandleEx(folder, request, buffer.data(),
                                         static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t))) == 0) {
            const DWORD code = GetLastError();
            if (code == ERROR_NO_MORE_FILES) return entries;
            return std::unexpected(system_error(code));
        }
        request = FileIdBothDirectoryInfo;
        const auto* bytes = reinterpret_cast<const unsigned char*>(buffer.data());
        for (;;) {
            const auto* info = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(bytes);
            const std::wstring_view name(info->FileName, info->FileNameLength / sizeof(wchar_t));
            if (name != L"." && name != L"..") {
                entries.push_back(Entry{std::wstring(name), static_cast<std::uint64_t>(info->FileId.QuadPart),
                                        info->FileAttributes});
            }
            if (info->NextEntryOffset == 0) break;
            bytes += info->NextEntryOffset;
        }
    }
}

struct OpenedEntry {
    Handle handle;
    HandleInfo info;
};

// Opens what the listing showed, never what a link leads to, and checks that the handle holds
// that very entry: a name swapped after the listing is refused, not followed.
Result<std::optional<OpenedEntry>> open_entry(HANDLE parent, const Entry& entry, const std::wstring& path,
                                              DWORD access) {
    ULONG options = 0;
    DWORD share = share_all;
    if (is_link(entry.attributes)) {
        access |= FILE_READ_ATTRIBUTES | SYNCHRONIZE;
    } else if (is_folder(entry.attributes)) {
        access |= folder_access;
        options = FILE_DIRECTORY_FILE;
        share = share_pinned;
    } else {
        access |= FILE_READ_ATTRIBUTES | SYNCHRONIZE;
        options = FILE_NON_DIRECTORY_FILE;
    }
    Opened opened = open_relative(parent, entry.name, access, share, FILE_OPEN, options);
    // Gone meanwhile, or already on its way out: nothing left to do with it.
    if (is_missing(opened.status) || opened.status == status_delete_pending) return std::optional<OpenedEntry>{};
    if (!NT_SUCCESS(opened.status)) return std::unexpected(at(status_error(opened.status), path));
    auto info = handle_info(opened.handle.get());
    if (!info) return std::unexpected(at(info.error(), path));
    constexpr DWORD kind_bits = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
    if (info->id != entry.id || (info->attributes & kind_bits) != (entry.attributes & kind_bits)) {
        return std::unexpected(changed(path));
    }
    return std::optional<OpenedEntry>(OpenedEntry{std::move(opened.handle), *info});
}

// Deletes through the handle: a link goes as a link. POSIX semantics take the name away at once
// even while a scanner still holds the file; where the file system or Windows lacks them, the
// classic disposition does, after the read-only attribute is cleared.
Result<void> delete_by_handle(HANDLE handle, DWORD attributes) {
    FILE_DISPOSITION_INFO_EX extended{FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS |
                                      FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE};
    if (SetFileInformationByHandle(handle, file_disposition_info_ex, &extended, sizeof(extended)) != 0) return {};
    DWORD code = GetLastError();
    if (code != ERROR_INVALID_PARAMETER && code != ERROR_NOT_SUPPORTED && code != ERROR_INVALID_FUNCTION) {
        return std::unexpected(system_error(code));
    }
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        FILE_BASIC_INFO basic{};
        // Zero times leave the times alone; attributes of zero would leave them alone too.
        basic.FileAttributes = attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY |
                                                                FILE_ATTRIBUTE_REPARSE_POINT);
        if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
        if (SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof(basic)) == 0) {
            return std::unexpected(system_error(GetLastError()));
        }
    }
    FILE_DISPOSITION_INFO classic{TRUE};
    if (SetFileInformationByHandle(handle, FileDispositionInfo, &classic, sizeof(classic)) == 0) {
        return std::unexpected(system_error(GetLastError()));
    }
    return {};
}

bool same_name(const std::wstring& a, const std::wstring& b) {
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

bool is_kept(const Entry& entry, std::span<const std::wstring> keep_names) {
    if (is_folder(entry.attributes) || is_link(entry.attributes)) return false;
    for (const std::wstring& name : keep_names) {
        if (same_name(entry.name, name)) return true;
    }
    return false;
}

// Empties a held folder; true when something in it was kept.
Result<bool> remove_contents(HANDLE folder, const std::wstring& path, std::span<const std::wstring> keep_names,
                             int depth);

Result<void> remove_entry(HANDLE parent, const Entry& entry, const std::wstring& path, int depth) {
    auto opened = open_entry(parent, entry, path, DELETE | FILE_WRITE_ATTRIBUTES);
    if (!opened) return std::unexpected(opened.error());
    if (!opened->has_value()) return {};
    OpenedEntry& child = **opened;
    if (is_folder(child.info.attributes) && !is_link(child.info.attributes)) {
        if (depth >= max_depth) return std::unexpected(Error(to_utf8(path) + " is nested too deeply"));
        if (auto emptied = remove_contents(child.handle.get(), path, {}, depth + 1); !emptied) {
            return std::unexpected(emptied.error());
        }
    }
    if (auto deleted = delete_by_handle(child.handle.get(), child.info.attributes); !deleted) {
        return std::unexpected(at(deleted.error(), path));
    }
    return {};
}

Result<bool> remove_contents(HANDLE folder, const std::wstring& path, std::span<const std::wstring> keep_names,
                             int depth) {
    for (int pass = 0;; ++pass) {
        auto entries = list_folder(folder);
        if (!entries) return std::unexpected(at(entries.error(), path));
        bool kept = false;
        bool removed_any = false;
        for (const Entry& entry : *entries) {
            if (depth == 0 && is_kept(entry, keep_names)) {
                kept = true;
                continue;
            }
            if (auto removed = remove_entry(folder, entry, join(path, entry.name), depth); !removed) {
                return std::unexpected(removed.error());
            }
            removed_any = true;
        }
        if (!removed_any) return kept;
        // Another look: with the classic disposition a name lingers while someone holds it.
        if (pass + 1 == max_passes) return kept;
        if (pass > 0) Sleep(pass_pause_ms);
    }
}

Result<SecurityDescriptor> security_of(HANDLE handle) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD result = GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                         nullptr, nullptr, nullptr, nullptr, &descriptor);
    if (result != ERROR_SUCCESS) return std::unexpected(system_error(result));
    return SecurityDescriptor(descriptor);
}

file_tree::Principal principal_of(PSID sid) {
    if (sid == nullptr || IsValidSid(sid) == 0) return file_tree::Principal::Other;
    if (IsWellKnownSid(sid, WinLocalSystemSid) != 0) return file_tree::Principal::System;
    if (IsWellKnownSid(sid, WinBuiltinAdministratorsSid) != 0) return file_tree::Principal::Administrators;
    return file_tree::Principal::Other;
}

Result<file_tree::EntrySecurity> entry_security(HANDLE handle) {
    auto descriptor = security_of(handle);
    if (!descriptor) return std::unexpected(descriptor.error());
    file_tree::EntrySecurity security;
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    if (GetSecurityDescriptorOwner(descriptor->get(), &owner, &defaulted) != 0) security.owner = principal_of(owner);
    BOOL present = FALSE;
    PACL dacl = nullptr;
    if (GetSecurityDescriptorDacl(descriptor->get(), &present, &dacl, &defaulted) == 0) {
        return std::unexpected(system_error(GetLastError()));
    }
    if (present == 0 || dacl == nullptr) return security;
    std::vector<file_tree::AccessEntry> entries;
    for (DWORD index = 0; index < dacl->AceCount; ++index) {
        void* ace = nullptr;
        if (GetAce(dacl, index, &ace) == 0) return std::unexpected(system_error(GetLastError()));
        const auto* header = static_cast<const ACE_HEADER*>(ace);
        file_tree::AccessEntry entry;
        if (header->AceType == ACCESS_ALLOWED_ACE_TYPE) {
            entry.kind = file_tree::AccessKind::Allow;
            entry.principal = principal_of(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart);
        } else if (header->AceType == ACCESS_DENIED_ACE_TYPE) {
            entry.kind = file_tree::AccessKind::Deny;
            entry.principal = principal_of(&static_cast<ACCESS_DENIED_ACE*>(ace)->SidStart);
        }
        entries.push_back(entry);
    }
    security.access = std::move(entries);
    return security;
}

// Sets owner and access list on this one object (no walk below it by path, unlike
// SetSecurityInfo).
Result<void> set_security(HANDLE handle, const wchar_t* sddl, SECURITY_INFORMATION protection) {
    auto descriptor = descriptor_from(sddl);
    if (!descriptor) return std::unexpected(descriptor.error());
    if (SetKernelObjectSecurity(handle, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | protection,
                                descriptor->get()) == 0) {
        return std::unexpected(system_error(GetLastError()));
    }
    return {};
}

Result<void> secure_contents(HANDLE folder, const std::wstring& path, int depth) {
    auto entries = list_folder(folder);
    if (!entries) return std::unexpected(at(entries.error(), path));
    for (const Entry& entry : *entries) {
        const std::wstring child_path = join(path, entry.name);
        // Without delete access, which takes part in sharing checks: a file that a running agent
        // holds open (Alloy's storage, say) can still be checked and reset.
        auto opened = open_entry(folder, entry, child_path, security_access);
        if (!opened) return std::unexpected(opened.error());
        if (!opened->has_value()) continue;
        OpenedEntry& child = **opened;
        const bool folder_child = is_folder(child.info.attributes);
        EntryFacts facts;
        facts.kind = is_link(child.info.attributes) ? EntryKind::Link : folder_child ? EntryKind::Folder : EntryKind::File;
        facts.names = child.info.names;
        if (facts.kind != EntryKind::Link) {
            auto security = entry_security(child.handle.get());
            if (!security) return std::unexpected(at(security.error(), child_path));
            facts.security = std::move(*security);
        }
        switch (file_tree::plan_entry(facts)) {
            case EntryAction::Remove: {
                auto doomed = open_entry(folder, entry, child_path, DELETE);
                if (!doomed) return std::unexpected(doomed.error());
                if (!doomed->has_value()) continue;
                if (auto deleted = delete_by_handle((**doomed).handle.get(), (**doomed).info.attributes); !deleted) {
                    return std::unexpected(at(deleted.error(), child_path));
                }
                continue;
            }
            case EntryAction::Reset:
                if (auto reset = set_security(child.handle.get(),
                                              folder_child ? inherited_folder_security : inherited_file_security,
                                              UNPROTECTED_DACL_SECURITY_INFORMATION);
                    !reset) {
                    return std::unexpected(at(reset.error().context("protecting"), child_path));
                }
                break;
            case EntryAction::Keep: break;
        }
        if (folder_child) {
            if (depth >= max_depth) return std::unexpected(Error(to_utf8(child_path) + " is nested too deeply"));
            if (auto secured = secure_contents(child.handle.get(), child_path, depth + 1); !secured) return secured;
        }
    }
    return {};
}

// "C:\a\b" (or "\\?\C:\a\b") as its drive root and elements; empty for anything else.
std::optional<std::pair<std::wstring, std::vector<std::wstring>>> split_local_path(std::wstring_view path) {
    if (path.starts_with(L"\\\\?\\")) path.remove_prefix(4);
    const auto is_letter = [](wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); };
    if (path.size() < 3 || !is_letter(path[0]) || path[1] != L':' || path[2] != L'\\') return std::nullopt;
    std::vector<std::wstring> elements;
    std::wstring_view rest = path.substr(3);
    while (!rest.empty()) {
        const std::size_t end = rest.find_first_of(L"\\/");
        const std::wstring_view element = rest.substr(0, end);
        if (element.empty() || element == L"." || element == L"..") return std::nullopt;
        elements.emplace_back(element);
        if (end == std::wstring_view::npos) break;
        rest.remove_prefix(end + 1);
        if (rest.empty()) break;
    }
    return std::pair{L"\\\\?\\" + std::wstring(path.substr(0, 3)), std::move(elements)};
}

}  // namespace

struct HeldFolder::Chain {
    std::shared_ptr<const Chain> parent;
    Handle handle;
};

HANDLE HeldFolder::handle() const noexcept { return chain_->handle.get(); }

Result<std::optional<HeldFolder>> HeldFolder::child(std::wstring_view name, DWORD extra_access,
                                                     PSECURITY_DESCRIPTOR create_with) const {
    const std::wstring child_path = join(path_, name);
    if (name.empty() || name == L"." || name == L".." || name.find_first_of(L"\\/") != std::wstring_view::npos) {
        return std::unexpected(Error("refusing " + to_utf8(child_path) + ": not a folder name"));
    }
    const BackupPrivileges privileges;
    auto opened = open_folder_element(handle(), name, child_path, extra_access, create_with);
    if (!opened) return std::unexpected(opened.error());
    if (!opened->has_value()) return std::optional<HeldFolder>{};
    auto chain = std::make_shared<Chain>(Chain{chain_, std::move(**opened)});
    return std::optional<HeldFolder>(HeldFolder(std::move(chain), child_path));
}

Result<std::optional<HeldFolder>> hold_folder(const std::wstring& path, DWORD extra_access) {
    const auto split = split_local_path(path);
    if (!split) return std::unexpected(Error("refusing " + to_utf8(path) + ": not an absolute local path"));
    const auto& [root_path, elements] = *split;
    // The drive's root cannot be renamed or replaced: it is opened without holding it.
    const HANDLE opened = CreateFileW(root_path.c_str(), FILE_TRAVERSE | SYNCHRONIZE | (elements.empty() ? extra_access : 0),
                                      share_all, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (opened == INVALID_HANDLE_VALUE) return std::unexpected(at(system_error(GetLastError()), root_path.substr(4)));
    Handle root(opened);
    const BackupPrivileges privileges;
    HeldFolder held(std::make_shared<HeldFolder::Chain>(HeldFolder::Chain{nullptr, std::move(root)}), root_path.substr(4));
    for (std::size_t i = 0; i < elements.size(); ++i) {
        auto next = held.child(elements[i], i + 1 == elements.size() ? extra_access : 0);
        if (!next) return std::unexpected(next.error());
        if (!next->has_value()) return std::optional<HeldFolder>{};
        held = std::move(**next);
    }
    return std::optional<HeldFolder>(std::move(held));
}

Result<bool> remove_tree(const std::wstring& path, std::span<const std::wstring> keep_names) {
    if (const auto split = split_local_path(path); split && split->second.empty()) {
        return std::unexpected(Error("refusing " + to_utf8(path) + ": the root of a drive"));
    }
    // A folder that is to go is held with delete access from the start: one that something holds
    // (a console whose current folder it is) fails the walk before anything in it is touched. A
    // folder that keeps some of its files is meant to stay, and such a holder must not keep the
    // rest from going: it is opened for its deletion only once it is empty.
    constexpr DWORD deletion = DELETE | FILE_WRITE_ATTRIBUTES;
    auto folder = hold_folder(path, keep_names.empty() ? deletion : 0);
    if (!folder) return std::unexpected(folder.error());
    if (!folder->has_value()) return false;
    const BackupPrivileges privileges;
    std::optional<HeldFolder> doomed;
    const HeldFolder* top = &**folder;
    for (int pass = 0;; ++pass) {
        auto kept = remove_contents(top->handle(), top->path(), keep_names, 0);
        if (!kept) return std::unexpected(kept.error());
        if (*kept) return true;
        if (!keep_names.empty() && !doomed) {
            auto again = hold_folder(path, deletion);
            if (!again) return std::unexpected(again.error());
            if (!again->has_value()) return true;
            auto first = handle_info(top->handle());
            auto second = handle_info((**again).handle());
            if (!first || !second) return std::unexpected(at((first ? second : first).error(), top->path()));
            if (first->id != second->id) return std::unexpected(changed(top->path()));
            doomed = std::move(**again);
            top = &*doomed;
        }
        auto deleted = delete_by_handle(top->handle(), FILE_ATTRIBUTE_DIRECTORY);
        if (deleted) return true;
        // Something appeared inside meanwhile: another pass, up to the limit.
        if (pass + 1 == max_passes) return std::unexpected(at(deleted.error(), top->path()));
        Sleep(pass_pause_ms);
    }
}

Result<void> secure_tree(const HeldFolder& folder) {
    const BackupPrivileges privileges;
    if (auto protection = set_security(folder.handle(), protected_folder_security, PROTECTED_DACL_SECURITY_INFORMATION);
        !protection) {
        return std::unexpected(at(protection.error().context("protecting"), folder.path()));
    }
    return secure_contents(folder.handle(), folder.path(), 0);
}

}  // namespace brindlecove::windows
