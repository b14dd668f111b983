#include <windows.h>

#include "driver.hpp"
#include "windows/system_win.hpp"

// A graphical program: no console is created or attached; the standard handles are whatever
// the parent passed on.
int main() {
    // Before anything loads a DLL at run time (the shell, COM, window creation): only from
    // System32, never from the folder this was started from, which is often Downloads.
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
    const std::unique_ptr<brindlecove::System> system = brindlecove::make_windows_system();
    const std::unique_ptr<brindlecove::Elevation> elevation = brindlecove::make_elevation();
    const std::unique_ptr<brindlecove::Ui> ui = brindlecove::make_ui();
    brindlecove::SetupPlatform platform{*system, *elevation, *ui};
    const std::int32_t code = brindlecove::run_setup(platform);
    // Nothing is buffered; the setup worker may still be alive, and ends with the process.
    ExitProcess(static_cast<UINT>(code));
}
