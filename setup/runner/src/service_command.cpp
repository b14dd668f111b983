#include "service_command.hpp"

#include <algorithm>

#include "command_line.hpp"

namespace brindlecove::runner {

Result<std::string> service_command_line(std::string_view executable_path) {
    // The program name of a command line ends at the next quote, with no escapes, so a path
    // holding one (or a control character) cannot be written at all. Windows paths never do.
    const bool representable =
        !executable_path.empty() && std::none_of(executable_path.begin(), executable_path.end(), [](char c) {
            return c == '"' || static_cast<unsigned char>(c) < 0x20;
        });
    if (!representable) return std::unexpected(Error("the executable's path cannot be quoted on a command line"));
    std::string command_line;
    command_line.reserve(executable_path.size() + service_argument.size() + 3);
    command_line.append(1, '"').append(executable_path).append("\" ").append(service_argument);
    return command_line;
}

}  // namespace brindlecove::runner
