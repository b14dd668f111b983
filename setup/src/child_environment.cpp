#include "child_environment.hpp"

#include <algorithm>
#include <string_view>

namespace brindlecove {
namespace {

char fold(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::ranges::equal(a, b, [](char x, char y) { return fold(x) == fold(y); });
}

// The name ends at the first "=" after the first character.
std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=', 1)); }

}  // namespace

std::vector<std::string> child_environment(std::span<const std::string> parent, const ProcessLaunch& launch) {
    std::vector<std::string> out;
    out.reserve(parent.size() + launch.added_variables.size());
    for (const std::string& entry : parent) {
        const std::string_view name = name_of(entry);
        const auto named = [&](const std::string& other) { return same_name(name, other); };
        if (std::ranges::any_of(launch.added_variables, named, &EnvironmentVariable::name) ||
            std::ranges::any_of(launch.removed_variables, named)) {
            continue;
        }
        out.push_back(entry);
    }
    for (const EnvironmentVariable& added : launch.added_variables) out.push_back(added.name + "=" + added.value);
    return out;
}

}  // namespace brindlecove
