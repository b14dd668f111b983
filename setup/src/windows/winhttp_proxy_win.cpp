/*
 * Reads the machine's default WinHTTP proxy and returns it in UTF-8, or nullopt when no named
 * proxy is set.
 */
#include "windows/winhttp_proxy_win.hpp"

#include <windows.h>
#include <winhttp.h>

#include "windows/text_win.hpp"

namespace brindlecove {

Result<std::optional<MachineProxy>> read_winhttp_proxy() {
    WINHTTP_PROXY_INFO info{};
    if (!WinHttpGetDefaultProxyConfiguration(&info)) {
        return std::unexpected(system_error(GetLastError()).context("reading the WinHTTP proxy setting"));
    }
    // The strings are the caller's to free, whatever the access type.
    MachineProxy proxy;
    if (info.lpszProxy != nullptr) {
        proxy.proxy = to_utf8(info.lpszProxy);
        GlobalFree(info.lpszProxy);
    }
    if (info.lpszProxyBypass != nullptr) {
        proxy.bypass = to_utf8(info.lpszProxyBypass);
        GlobalFree(info.lpszProxyBypass);
    }
    // Tested only after both strings are freed, so this return leaks nothing. A bypass list
    // without a proxy name is dropped.
    if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY || proxy.proxy.empty()) return std::nullopt;
    return proxy;
}

}  // namespace brindlecove
