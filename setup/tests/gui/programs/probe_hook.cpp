// Loaded into the process under test by the probe's message hook: some facts about a window
// can only be read from inside its own process under Wine (menus and fonts are per process).
// The probe posts the registered query message to the progress window; the hook answers by
// setting two window properties, which any process can read.
#include <windows.h>

#include "probe_hook.hpp"

namespace {

bool uses_default_gui_font(HWND control) {
    return control != nullptr &&
           reinterpret_cast<HGDIOBJ>(SendMessageW(control, WM_GETFONT, 0, 0)) == GetStockObject(DEFAULT_GUI_FONT);
}

LONG_PTR answer_for(HWND window) {
    LONG_PTR answer = brindlecove::probe::kAnswered;
    const HMENU menu = GetSystemMenu(window, FALSE);
    const UINT state = menu != nullptr ? GetMenuState(menu, SC_CLOSE, MF_BYCOMMAND) : static_cast<UINT>(-1);
    if (state != static_cast<UINT>(-1)) {
        answer |= brindlecove::probe::kMenuCloseFound;
        if ((state & MF_GRAYED) != 0) answer |= brindlecove::probe::kMenuCloseGrayed;
        if ((state & MF_DISABLED) != 0) answer |= brindlecove::probe::kMenuCloseDisabled;
    }
    if (uses_default_gui_font(FindWindowExW(window, nullptr, L"Edit", nullptr))) {
        answer |= brindlecove::probe::kLogDefaultGuiFont;
    }
    if (uses_default_gui_font(FindWindowExW(window, nullptr, L"Button", nullptr))) {
        answer |= brindlecove::probe::kButtonDefaultGuiFont;
    }
    WNDCLASSEXW info{};
    info.cbSize = sizeof info;
    wchar_t name[64] = {};
    GetClassNameW(window, name, 64);
    if (GetClassInfoExW(GetModuleHandleW(nullptr), name, &info) && info.style == 0 && info.cbClsExtra == 0 &&
        info.cbWndExtra == 0 && info.hIcon == nullptr && info.lpszMenuName == nullptr &&
        info.hCursor == LoadCursorW(nullptr, MAKEINTRESOURCEW(32512)) &&
        info.hbrBackground == reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_WINDOW + 1))) {
        answer |= brindlecove::probe::kClassAsExpected;
    }
    if (HIWORD(GetQueueStatus(QS_INPUT)) != 0) answer |= brindlecove::probe::kInputPending;
    return answer;
}

}  // namespace

extern "C" __declspec(dllexport) LRESULT CALLBACK brindlecove_probe_hook(int code, WPARAM wparam, LPARAM lparam) {
    if (code == HC_ACTION && wparam == PM_REMOVE) {
        const auto* message = reinterpret_cast<const MSG*>(lparam);
        if (message->hwnd != nullptr && message->message == RegisterWindowMessageW(brindlecove::probe::kQueryMessage)) {
            SetPropW(message->hwnd, brindlecove::probe::kAnswerProperty,
                     reinterpret_cast<HANDLE>(answer_for(message->hwnd)));
            SetPropW(message->hwnd, brindlecove::probe::kSequenceProperty, reinterpret_cast<HANDLE>(message->wParam));
        }
    }
    return CallNextHookEx(nullptr, code, wparam, lparam);
}
