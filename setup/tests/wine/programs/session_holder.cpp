// Keeps a Wine session open for a test: session-holder.exe READY_FILE [MUTEX_NAME]
//
// Started first, with its standard handles on nothing that a test reads, so that the session's
// own processes (service manager, desktop) inherit those handles rather than the pipes of a
// later program: a reader would otherwise wait for the end of a pipe for ever. With a mutex
// name it also creates that named mutex and owns it, the way another running setup would.
// Creates READY_FILE once all is in place, then waits for the end of standard input.
#include <windows.h>
#include <shellapi.h>

int main() {
    int count = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
    if (argv == nullptr || count < 2) return 2;
    HANDLE mutex = nullptr;
    if (count >= 3) {
        mutex = CreateMutexW(nullptr, TRUE, argv[2]);
        if (mutex == nullptr || GetLastError() == ERROR_ALREADY_EXISTS) return 3;
    }
    // Brings up the desktop of this session now.
    GetDesktopWindow();
    const HANDLE ready = CreateFileW(argv[1], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (ready == INVALID_HANDLE_VALUE) return 4;
    CloseHandle(ready);
    char buffer[64];
    DWORD read = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &read, nullptr) && read > 0) {
    }
    if (mutex != nullptr) ReleaseMutex(mutex);
    return 0;
}
