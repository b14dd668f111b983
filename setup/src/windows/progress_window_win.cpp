/*
 * Shows a window with a read-only log and a Close button, and runs its message loop on the calling
 * thread. A timer drains the ProgressReceiver through a WindowView into the log. The outcome kept
 * in ProgressWindowState decides whether a close request is honoured, and its exit code travels
 * through PostQuitMessage to the return value. The window procedure finds that state through
 * GWLP_USERDATA; show_progress_window owns it and must keep it alive for as long as the window can
 * still look it up.
 */
#include "windows/progress_window_win.hpp"

#include <windows.h>

#include <memory>
#include <string>
#include <utility>

#include "progress_log.hpp"
#include "progress_titles.hpp"
#include "windows/text_win.hpp"

namespace brindlecove {
namespace {

constexpr wchar_t kClassName[] = L"BrindlecoveSetupProgress";
constexpr UINT_PTR kTimerId = 1;
constexpr UINT kTimerPeriodMs = 100;
constexpr int kLogId = 0;
constexpr int kCloseButtonId = 1;  // also IDOK, which the dialog keyboard handling sends for Enter

// Copying is disabled because two copies would both delete scaled_font. The control handles are
// not owned: Windows destroys the controls with their parent.
struct ProgressWindowState {
    ProgressReceiver receiver;
    ProgressOutcome outcome;
    HWND log = nullptr;
    HWND close_button = nullptr;
    HFONT scaled_font = nullptr;  // owned; none while the stock font fits the DPI

    ProgressWindowState(ProgressReceiver r, HWND l, HWND b) : receiver(std::move(r)), log(l), close_button(b) {}
    ProgressWindowState(const ProgressWindowState&) = delete;
    ProgressWindowState& operator=(const ProgressWindowState&) = delete;
    ~ProgressWindowState() {
        if (scaled_font != nullptr) DeleteObject(scaled_font);
    }
};

constexpr int kDesignDpi = 96;  // the layout's sizes are pixels at 100 %

// The DPI that the window is drawn at: its monitor's (Windows 10 1607 on), else the system's.
UINT dpi_of(HWND window) {
    using GetDpiForWindowFunction = UINT(WINAPI*)(HWND);
    // Looked up at run time, since a direct import would keep the program from loading on a
    // Windows without this function. GetModuleHandleW adds no reference, so there is nothing to
    // free.
    const HMODULE user32 = GetModuleHandleW(L"user32.dll");
    const auto get_dpi = user32 == nullptr ? nullptr
                                           : reinterpret_cast<GetDpiForWindowFunction>(reinterpret_cast<void*>(
                                                 GetProcAddress(user32, "GetDpiForWindow")));
    if (get_dpi != nullptr) {
        if (const UINT dpi = get_dpi(window); dpi != 0) return dpi;
    }
    return static_cast<UINT>(kDesignDpi);
}

// The DPI that the stock font was made for: the system's at sign-in.
int system_dpi() {
    const HDC screen = GetDC(nullptr);
    const int dpi = screen == nullptr ? kDesignDpi : GetDeviceCaps(screen, LOGPIXELSY);
    if (screen != nullptr) ReleaseDC(nullptr, screen);
    return dpi > 0 ? dpi : kDesignDpi;
}

// Places the controls and sets their font for the DPI: the window is declared DPI-aware, so
// Windows no longer stretches it (blurred) and it must scale itself.
void lay_out(ProgressWindowState& state, UINT dpi) {
    // MulDiv rounds to the nearest pixel: at 144 DPI, 16 becomes 24 and 672 becomes 1008.
    const auto px = [dpi](int value) { return MulDiv(value, static_cast<int>(dpi), kDesignDpi); };
    constexpr UINT flags = SWP_NOZORDER | SWP_NOACTIVATE;
    SetWindowPos(state.log, nullptr, px(16), px(16), px(672), px(356), flags);
    SetWindowPos(state.close_button, nullptr, px(584), px(388), px(104), px(32), flags);

    const auto stock = static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
    HFONT font = stock;
    const int font_dpi = system_dpi();
    HFONT scaled = nullptr;
    LOGFONTW description{};
    // The stock font already suits system_dpi(), so it is scaled from that value and not from 96.
    // With a system DPI of 96 and a window at 144, a height of -12 becomes -18. If the scaled font
    // cannot be created, the stock font is used.
    if (static_cast<int>(dpi) != font_dpi && GetObjectW(stock, sizeof description, &description) != 0) {
        description.lfHeight = MulDiv(description.lfHeight, static_cast<int>(dpi), font_dpi);
        scaled = CreateFontIndirectW(&description);
        if (scaled != nullptr) font = scaled;
    }
    SendMessageW(state.log, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
    SendMessageW(state.close_button, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
    // The previous font goes only after both controls have the new one; otherwise they would hold
    // a deleted handle. The stock font is never stored here, so it is never deleted.
    if (state.scaled_font != nullptr) DeleteObject(state.scaled_font);
    state.scaled_font = scaled;
}

// For a child window, CreateWindowExW takes the control id in its menu parameter.
HMENU child_id(int id) { return reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)); }

// Null until show_progress_window stores the pointer, and again once it clears it.
ProgressWindowState* state_of(HWND window) {
    return reinterpret_cast<ProgressWindowState*>(GetWindowLongPtrW(window, GWLP_USERDATA));
}

void set_title(HWND window, const std::string& title) { SetWindowTextW(window, to_wide(title).c_str()); }

// The button and the system menu's Close entry change together; graying SC_CLOSE also disables the
// X in the title bar.
void set_close_allowed(HWND window, HWND close_button, bool allowed) {
    EnableWindow(close_button, allowed ? TRUE : FALSE);
    EnableMenuItem(GetSystemMenu(window, FALSE), SC_CLOSE,
                   static_cast<UINT>(MF_BYCOMMAND | (allowed ? MF_ENABLED : MF_GRAYED)));
}

// Built on the stack for each timer tick. It refers to the window's state without owning it, so it
// must not outlive that state.
class WindowView final : public ProgressView {
public:
    WindowView(HWND window, const ProgressWindowState& state) : window_(window), state_(state) {}

    void append_line(std::string_view text) override {
        std::wstring line = to_wide(text);
        // EM_REPLACESEL stops at a NUL, which would swallow the line break after it.
        for (wchar_t& c : line) {
            if (c == L'\0') c = L'\xFFFD';
        }
        line += L"\r\n";
        // Always at the end: the user may have clicked or selected somewhere in the log, which
        // moves the caret, and the lines must stay in order.
        const auto end = static_cast<WPARAM>(GetWindowTextLengthW(state_.log));
        SendMessageW(state_.log, EM_SETSEL, end, static_cast<LPARAM>(end));
        // ES_READONLY blocks only the user's typing, so this message still inserts text. FALSE
        // means the insertion cannot be undone.
        SendMessageW(state_.log, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(line.c_str()));
    }

    void show_finished(std::int32_t exit_code) override {
        set_close_allowed(window_, state_.close_button, true);
        set_title(window_, finished_title(exit_code));
    }

private:
    HWND window_;
    const ProgressWindowState& state_;
};

// The Close button, the Enter key and WM_CLOSE all end up here, so this one test covers them even
// if a request arrives while the controls are disabled.
void request_close(HWND window, const ProgressWindowState& state) {
    // A running script is never interrupted from here.
    if (state.outcome.finished) DestroyWindow(window);
}

LRESULT CALLBACK progress_window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    ProgressWindowState* state = state_of(window);
    // CreateWindowExW sends messages before the state is attached; they get the default handling.
    if (state == nullptr) return DefWindowProcW(window, message, wparam, lparam);
    switch (message) {
        case WM_TIMER: {
            WindowView view(window, *state);
            drain_progress(state->receiver, state->outcome, view);
            return 0;
        }
        case WM_COMMAND:
            // Escape arrives as IDCANCEL, which is not the button's id, and so does not close the
            // window.
            if (LOWORD(wparam) != kCloseButtonId) return DefWindowProcW(window, message, wparam, lparam);
            request_close(window, *state);
            return 0;
        case WM_CLOSE:
            request_close(window, *state);
            return 0;
        case WM_DPICHANGED: {
            // Moved to a monitor with another scale: take the size Windows suggests.
            const RECT* suggested = reinterpret_cast<const RECT*>(lparam);
            SetWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                         suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
            // The high word holds the vertical DPI, which equals the horizontal one on Windows.
            lay_out(*state, HIWORD(wparam));
            return 0;
        }
        case WM_DESTROY:
            // Ends the message loop. A window destroyed before the run has finished reports 1.
            PostQuitMessage(state->outcome.finished ? state->outcome.exit_code : 1);
            return 0;
        default:
            return DefWindowProcW(window, message, wparam, lparam);
    }
}

HWND create_child(HWND parent, DWORD ex_style, const wchar_t* class_name, const wchar_t* text, DWORD style, int x,
                  int y, int width, int height, int id, HINSTANCE instance) {
    return CreateWindowExW(ex_style, class_name, text, style, x, y, width, height, parent, child_id(id), instance,
                           nullptr);
}

}  // namespace

Result<std::int32_t> show_progress_window(AgentKind agent, ProgressReceiver receiver) {
    const HINSTANCE instance = GetModuleHandleW(nullptr);

    WNDCLASSW window_class{};
    window_class.style = 0;
    window_class.lpfnWndProc = progress_window_procedure;
    window_class.cbClsExtra = 0;
    window_class.cbWndExtra = 0;
    window_class.hInstance = instance;
    window_class.hIcon = nullptr;
    window_class.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
    // Windows expects a system colour index plus one here, so that index 0 is not taken for a null
    // brush.
    window_class.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_WINDOW + 1));
    window_class.lpszMenuName = nullptr;
    window_class.lpszClassName = kClassName;
    // The class stays registered, so a second call in the same process would end with this error.
    if (RegisterClassW(&window_class) == 0) return std::unexpected(Error("registering setup window"));

    const std::wstring title = to_wide(running_title(agent));
    // Created without WS_VISIBLE, so the user does not see it being resized and laid out. It has
    // no sizing border either, which is why the layout only has to follow the DPI.
    const HWND window = CreateWindowExW(0, kClassName, title.c_str(), WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX,
                                        CW_USEDEFAULT, CW_USEDEFAULT, 720, 480, nullptr, nullptr, instance, nullptr);
    if (window == nullptr) return std::unexpected(Error("creating setup window"));

    // A child that cannot be created is left out; the window runs without it.
    const HWND log = create_child(window, WS_EX_CLIENTEDGE, L"EDIT", L"",
                                  WS_CHILD | WS_VISIBLE | WS_VSCROLL | ES_MULTILINE | ES_AUTOVSCROLL | ES_READONLY,
                                  16, 16, 672, 356, kLogId, instance);
    const HWND close_button = create_child(window, 0, L"BUTTON", L"Close", WS_CHILD | WS_VISIBLE | WS_TABSTOP, 584,
                                           388, 104, 32, kCloseButtonId, instance);

    // Closing stays blocked until show_finished allows it.
    set_close_allowed(window, close_button, false);

    auto state = std::make_unique<ProgressWindowState>(std::move(receiver), log, close_button);
    const UINT dpi = dpi_of(window);
    // The window was created at its 96 DPI size; at 144 DPI it grows to 1080 by 720.
    if (dpi != kDesignDpi) {
        const auto px = [dpi](int value) { return MulDiv(value, static_cast<int>(dpi), kDesignDpi); };
        SetWindowPos(window, nullptr, 0, 0, px(720), px(480), SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
    lay_out(*state, dpi);
    // From here on the window procedure uses the state, so the handles and the layout must be
    // ready before the timer starts.
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(state.get()));

    // Without a callback, each tick arrives as WM_TIMER in the window procedure, on this same
    // thread.
    SetTimer(window, kTimerId, kTimerPeriodMs, nullptr);
    ShowWindow(window, SW_SHOW);

    MSG message{};
    BOOL got = FALSE;
    // GetMessageW returns 0 for WM_QUIT and -1 on failure, so a plain truth test would loop on an
    // error. The value left in `got` tells the two apart below.
    while ((got = GetMessageW(&message, nullptr, 0, 0)) > 0) {
        // Gives this ordinary window dialog keys such as Tab and Enter. A message handled here
        // must not be dispatched a second time.
        if (IsDialogMessageW(window, &message)) continue;
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    if (got != 0) {
        // The loop failed rather than quit: take the window down before its state goes.
        const DWORD code = GetLastError();
        // With the pointer cleared, the WM_DESTROY sent by DestroyWindow gets the default
        // handling: it reads no state and posts no quit message that a later loop on this thread
        // would pick up.
        SetWindowLongPtrW(window, GWLP_USERDATA, 0);
        DestroyWindow(window);
        return std::unexpected(system_error(code).context("running setup window"));
    }
    // WM_QUIT is posted during WM_DESTROY, so the window is already gone and nothing can look up
    // the state any more.
    state.reset();
    // Only the low 32 bits carry the code, so an exit code of -1 comes back as -1.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(message.wParam & 0xFFFFFFFFu));
}

}  // namespace brindlecove
