#pragma once

#include <cstdint>
#include <optional>
#include <vector>

// What a walk through one of the product's protected folders does with each entry it finds,
// decided from what the entry is and who can change it. The Win32 side gathers the facts
// (file_tree_win.hpp) and carries out the decision.
namespace brindlecove::file_tree {

// A link is any reparse point: a junction, a symbolic link, a mount point.
enum class EntryKind { File, Folder, Link };

// Whom an owner or an access entry names, as far as the protected folders go.
enum class Principal { System, Administrators, Other };

enum class AccessKind { Allow, Deny, Other };

struct AccessEntry {
    AccessKind kind = AccessKind::Other;
    Principal principal = Principal::Other;
};

struct EntrySecurity {
    Principal owner = Principal::Other;
    // nullopt: no access list at all, which lets everyone in.
    std::optional<std::vector<AccessEntry>> access;
};

struct EntryFacts {
    EntryKind kind = EntryKind::File;
    // The names a file has (hard links); a folder has one.
    std::uint32_t names = 1;
    EntrySecurity security;
};

enum class EntryAction {
    // Only LocalSystem and Administrators own it or may change it: left as it is.
    Keep,
    // Owner Administrators, and only the access that the protected folder passes down.
    Reset,
    // A link (removed as a link, never followed) or a file that is also reachable by another
    // name: resetting it would change whatever else the name leads to.
    Remove,
};

// True when nobody but LocalSystem and Administrators owns the entry or is allowed any access.
// An inherited entry counts as any other: its flag can be written by whoever wrote the list.
[[nodiscard]] bool only_system_and_administrators(const EntrySecurity& security);

[[nodiscard]] EntryAction plan_entry(const EntryFacts& facts);

}  // namespace brindlecove::file_tree
