#include <windows.h>

#include "driver.hpp"
#include "windows/system_win.hpp"

// A graphical program: no console is created or attached; the standard handles are whatever
// the parent passed on.
int main() {
    const std::unique_ptr<brindlecove::System> system = brindlecove::make_windows_system();
    const std::unique_ptr<brindlecove::Elevation> elevation = brindlecove::make_elevation();
    const std::unique_ptr<brindlecove::Ui> ui = brindlecove::make_ui();
    brindlecove::SetupPlatform platform{*system, *elevation, *ui};
    const std::int32_t code = brindlecove::run_setup(platform);
    // Nothing is buffered; the setup worker may still be alive, and ends with the process.
    ExitProcess(static_cast<UINT>(code));
}
