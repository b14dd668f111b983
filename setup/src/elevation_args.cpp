/*
 * Turns the process's arguments into the parameter text of the elevated start, refusing the whole
 * list when one argument falls outside the forwardable set.
 */
#include "elevation_args.hpp"

#include <algorithm>

namespace brindlecove {

bool is_forwardable_argument(std::string_view argument) {
    return std::ranges::all_of(argument, [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
}

Result<std::string> elevation_parameters(std::span<const std::string> arguments) {
    std::string joined;
    for (const std::string& argument : arguments) {
        if (!is_forwardable_argument(argument)) return std::unexpected(Error("unsupported elevation argument"));
        // The address tells the first element from later ones even when texts are equal: {"-q",
        // "-q"} gives "-q -q".
        if (&argument != arguments.data()) joined += ' ';
        joined += argument;
    }
    return joined;
}

Error elevation_refused(std::uint32_t system_code) {
    return system_error(system_code).context("Windows did not elevate setup");
}

}  // namespace brindlecove
