#include <gtest/gtest.h>

#include <vector>

#include "file_tree.hpp"

namespace brindlecove::file_tree {
namespace {

constexpr AccessEntry allow(Principal principal) { return {AccessKind::Allow, principal}; }
constexpr AccessEntry deny(Principal principal) { return {AccessKind::Deny, principal}; }

// What a walk through a protected folder does with what it finds there: only what nobody but
// LocalSystem and Administrators owns or may change stays as it is.
TEST(FileTreePlan, EntriesOfAProtectedFolder) {
    const std::vector<AccessEntry> protected_access = {allow(Principal::System), allow(Principal::Administrators)};
    struct Case {
        const char* name;
        EntryFacts facts;
        EntryAction expected;
    };
    const Case cases[] = {
        {"file the product wrote", {EntryKind::File, 1, {Principal::Administrators, protected_access}}, EntryAction::Keep},
        {"folder the product made", {EntryKind::Folder, 1, {Principal::Administrators, protected_access}},
         EntryAction::Keep},
        {"owned by LocalSystem", {EntryKind::File, 1, {Principal::System, protected_access}}, EntryAction::Keep},
        {"only LocalSystem allowed", {EntryKind::File, 1, {Principal::System, {{allow(Principal::System)}}}},
         EntryAction::Keep},
        {"a deny entry for someone else", {EntryKind::File, 1, {Principal::Administrators,
                                                               {{deny(Principal::Other), allow(Principal::System)}}}},
         EntryAction::Keep},
        {"an empty access list", {EntryKind::Folder, 1, {Principal::Administrators, std::vector<AccessEntry>{}}},
         EntryAction::Keep},
        {"folder a user made", {EntryKind::Folder, 1, {Principal::Other, protected_access}}, EntryAction::Reset},
        {"file a user owns", {EntryKind::File, 1, {Principal::Other, protected_access}}, EntryAction::Reset},
        {"entry for someone else", {EntryKind::Folder, 1, {Principal::Administrators,
                                                           {{allow(Principal::System), allow(Principal::Other)}}}},
         EntryAction::Reset},
        // The inherited flag is part of what the list's writer wrote: it proves nothing.
        {"someone else's entry marked inherited", {EntryKind::File, 1, {Principal::System,
                                                                         {{allow(Principal::Other)}}}},
         EntryAction::Reset},
        {"no access list at all", {EntryKind::Folder, 1, {Principal::Administrators, std::nullopt}}, EntryAction::Reset},
        {"an entry of another kind", {EntryKind::File, 1, {Principal::Administrators,
                                                           {{allow(Principal::System), {AccessKind::Other,
                                                                                        Principal::System}}}}},
         EntryAction::Reset},
        {"junction or symbolic link", {EntryKind::Link, 1, {Principal::Administrators, protected_access}},
         EntryAction::Remove},
        {"link of a user", {EntryKind::Link, 1, {Principal::Other, std::nullopt}}, EntryAction::Remove},
        {"file with a second name", {EntryKind::File, 2, {Principal::Administrators, protected_access}},
         EntryAction::Remove},
        {"user's file with a second name", {EntryKind::File, 3, {Principal::Other, std::nullopt}}, EntryAction::Remove},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(plan_entry(c.facts), c.expected);
    }
}

}  // namespace
}  // namespace brindlecove::file_tree
