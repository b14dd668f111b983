#pragma once

#include <windows.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error.hpp"

// Walks through the product's folders that never follow a link. Every folder is opened from
// the one above it by handle, without following a reparse point, checked through that handle,
// and held without shared delete access while the walk is inside it, so that nobody can rename
// or replace it meanwhile; entries are listed and deleted through handles, and a link (junction,
// symbolic link, mount point) is removed as a link. Shared by the agent runner and the setup
// executable.
namespace brindlecove::windows {

// The protection of the product's folders: owner Administrators, full control for LocalSystem
// and Administrators, passed on to everything inside, nothing inherited from above.
inline constexpr wchar_t protected_folder_security[] = L"O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// A folder opened as described above, together with every folder on its path: while the object
// lives, none of them can be renamed, deleted or replaced, so paths below it keep leading where
// they led when it was opened.
class HeldFolder {
public:
    [[nodiscard]] HANDLE handle() const noexcept;
    [[nodiscard]] const std::wstring& path() const noexcept { return path_; }

    // The folder `name` in this one, held the same way; `extra_access` is asked for on it
    // alone. With `create_with`, a folder that does not exist is created with that security
    // descriptor; without it, a missing folder is an empty result.
    [[nodiscard]] Result<std::optional<HeldFolder>> child(std::wstring_view name, DWORD extra_access = 0,
                                                          PSECURITY_DESCRIPTOR create_with = nullptr) const;

    struct Chain;

private:
    HeldFolder(std::shared_ptr<const Chain> chain, std::wstring path) : chain_(std::move(chain)), path_(std::move(path)) {}
    friend Result<std::optional<HeldFolder>> hold_folder(const std::wstring& path, DWORD extra_access);

    std::shared_ptr<const Chain> chain_;
    std::wstring path_;
};

// Opens the folder at an absolute local path ("C:\ProgramData\Brindlecove") element by element
// from the root of its drive. A link anywhere on the path, or an element that is not a folder,
// is refused; an element that does not exist gives an empty result.
[[nodiscard]] Result<std::optional<HeldFolder>> hold_folder(const std::wstring& path, DWORD extra_access = 0);

// Deletes the folder at `path` with everything in it. The plain files directly inside it whose
// names are in `keep_names` (compared as Windows compares file names) stay, and with them the
// folder itself. Without names to keep, a folder that something holds fails the walk before
// anything in it goes; with them, only once the rest has gone and nothing was kept. False when
// there was no folder. The root of a drive is refused.
[[nodiscard]] Result<bool> remove_tree(const std::wstring& path, std::span<const std::wstring> keep_names = {});

// Gives the folder the protected security, and everything inside it that anyone else owns or
// may change the owner Administrators and only the access that the folder passes down; a link
// inside is removed as a link, and so is a file that has another name too. The folder must be
// held with READ_CONTROL, WRITE_DAC and WRITE_OWNER.
[[nodiscard]] Result<void> secure_tree(const HeldFolder& folder);

}  // namespace brindlecove::windows
