#include "file_tree.hpp"

#include <algorithm>

namespace brindlecove::file_tree {

namespace {

bool is_trusted(Principal principal) { return principal == Principal::System || principal == Principal::Administrators; }

// A deny entry grants nothing; an entry of any other kind (object, callback, conditional) is
// not read here and so not trusted.
bool grants_only_trusted(const AccessEntry& entry) {
    switch (entry.kind) {
        case AccessKind::Allow: return is_trusted(entry.principal);
        case AccessKind::Deny: return true;
        case AccessKind::Other: return false;
    }
    return false;
}

}  // namespace

bool only_system_and_administrators(const EntrySecurity& security) {
    return is_trusted(security.owner) && security.access.has_value() &&
           std::ranges::all_of(*security.access, grants_only_trusted);
}

EntryAction plan_entry(const EntryFacts& facts) {
    if (facts.kind == EntryKind::Link) return EntryAction::Remove;
    if (facts.kind == EntryKind::File && facts.names != 1) return EntryAction::Remove;
    return only_system_and_administrators(facts.security) ? EntryAction::Keep : EntryAction::Reset;
}

}  // namespace brindlecove::file_tree
