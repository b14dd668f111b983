#pragma once

#include <span>
#include <string>

#include "error.hpp"

// The native build's side of the folder walks that never follow a link (windows/file_tree_win
// on Windows): every folder opened from the one above it without following a link and checked
// against what its listing showed, entries deleted relative to that folder, a link removed as a
// link. There are no access lists here: securing a tree removes its links and its files that
// have another name too.
namespace brindlecove::posix {

// As System::remove_tree: false when there was no folder.
[[nodiscard]] Result<bool> remove_tree(const std::string& path, std::span<const std::string> keep);

// As System::secure_tree, without the access lists.
[[nodiscard]] Result<void> secure_tree(const std::string& path);

}  // namespace brindlecove::posix
