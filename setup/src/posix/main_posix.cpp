#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "driver.hpp"
#include "posix/system_posix.hpp"

int main(int argc, char** argv) {
    // A child or reader that went away shows up as a write error, not as a signal.
    ::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> arguments(argv, argv + argc);
    const std::unique_ptr<brindlecove::System> system = brindlecove::make_posix_system(std::move(arguments));
    const std::unique_ptr<brindlecove::Elevation> elevation = brindlecove::make_elevation();
    const std::unique_ptr<brindlecove::Ui> ui = brindlecove::make_ui();
    brindlecove::SetupPlatform platform{*system, *elevation, *ui};
    const int code = brindlecove::run_setup(platform);
    // The setup worker may still be alive; end the process without running destructors.
    std::_Exit(code);
}
