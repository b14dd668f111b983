// Sets or clears the machine's WinHTTP proxy through the same call that `netsh winhttp set proxy`
// makes, so that the prefix holds the setting in the system's own form:
//   winhttp-proxy.exe set PROXY BYPASS | winhttp-proxy.exe reset
// Exits with the Win32 error code when the system refuses.
#include <windows.h>
#include <shellapi.h>
#include <winhttp.h>

#include <cwchar>

int main() {
    int count = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
    if (argv == nullptr) return ERROR_INVALID_PARAMETER;
    WINHTTP_PROXY_INFO info{};
    if (count == 4 && std::wcscmp(argv[1], L"set") == 0) {
        info.dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
        info.lpszProxy = argv[2];
        info.lpszProxyBypass = argv[3];
    } else if (count == 2 && std::wcscmp(argv[1], L"reset") == 0) {
        info.dwAccessType = WINHTTP_ACCESS_TYPE_NO_PROXY;
    } else {
        return ERROR_INVALID_PARAMETER;
    }
    return WinHttpSetDefaultProxyConfiguration(&info) ? 0 : static_cast<int>(GetLastError());
}
