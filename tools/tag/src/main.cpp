// brindlecove-tag: the operator's tool for installer templates and prepared copies.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "tag_tool.hpp"

int main(int argc, char** argv) {
    // A reader that goes away (a server's client that hangs up) is a failed write, reported in
    // one line with exit code 1, not a silent end by the signal.
    ::signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string> arguments(argv, argv + argc);
    const int code = brindlecove::tag_tool::run_tag_tool(arguments, {});
    // A write that the system only reports at close (a full disk behind a network file system)
    // is a failure of the output as much as a failed write.
    if (::close(STDOUT_FILENO) != 0 && errno != EBADF && (code == brindlecove::tag_tool::kExitDone || code == brindlecove::tag_tool::kExitTemplate)) {
        const std::string text = std::string("brindlecove-tag: writing standard output: ") + std::strerror(errno) + "\n";
        (void)!::write(STDERR_FILENO, text.data(), text.size());
        return brindlecove::tag_tool::kExitRefused;
    }
    return code;
}
