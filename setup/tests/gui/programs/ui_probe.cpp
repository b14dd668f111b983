// Looks at the setup windows from outside, as a user would, and pokes them the way a user can.
// Under Wine it runs beside the program under test; the test driver reads its JSON output.
//
//   hold                                (brings the desktop up, prints "ready", waits for the end
//                                        of standard input: Wine closes a desktop shortly after
//                                        its last program ends, so a test keeps one open)
//   wait-window [title] | state | wait-gone
//   close button|wm-close|sc-close|alt-f4|enter|escape
//   select START END                    (a user's selection in the log)
//   wait-box | answer-box ok|cancel|close
//   screenshot FILE.png window|box
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "png_writer.hpp"
#include "probe_hook.hpp"
#include "windows/text_win.hpp"

namespace {

using brindlecove::to_utf8;
using brindlecove::to_wide;
using nlohmann::json;

constexpr wchar_t kWindowClass[] = L"BrindlecoveSetupProgress";
// The system's class for dialogs, message boxes included. Other programs' dialogs share it, so
// find_box has to match the caption as well.
constexpr wchar_t kBoxClass[] = L"#32770";
constexpr wchar_t kBoxCaption[] = L"Brindlecove Setup";
constexpr int kBoxTextId = 0xFFFF;
// Bounded polls: long enough for a slow Wine start, short enough to fail a test soon.
constexpr int kPollStepMs = 50;
constexpr int kPollLimitMs = 30000;

std::string text_of(HWND window) {
    // WM_GETTEXT is marshalled across processes; GetWindowTextW is not, for controls.
    const auto length = SendMessageW(window, WM_GETTEXTLENGTH, 0, 0);
    if (length <= 0) return {};
    // The extra character is for the terminator that WM_GETTEXT writes. The count it returns
    // leaves the terminator out, so the resize below drops it, together with any slack if the text
    // became shorter between the two messages.
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    const auto copied = SendMessageW(window, WM_GETTEXT, static_cast<WPARAM>(text.size()),
                                     reinterpret_cast<LPARAM>(text.data()));
    text.resize(static_cast<std::size_t>(copied < 0 ? 0 : copied));
    return to_utf8(text);
}

std::string class_of(HWND window) {
    wchar_t name[256] = {};
    const int length = GetClassNameW(window, name, 256);
    return to_utf8(std::wstring_view(name, static_cast<std::size_t>(length < 0 ? 0 : length)));
}

HWND find_window() { return FindWindowW(kWindowClass, nullptr); }
HWND find_box() { return FindWindowW(kBoxClass, kBoxCaption); }

// Tests the condition before the first sleep, so one that already holds costs no delay. With steps
// of 50 ms up to and including 30000 ms it is tested 601 times before the answer is false. Time
// spent inside the condition is not counted, so a slow one stretches the wait.
template <typename Found>
bool poll(Found found) {
    for (int waited = 0; waited <= kPollLimitMs; waited += kPollStepMs) {
        if (found()) return true;
        Sleep(kPollStepMs);
    }
    return false;
}

json child_layout(HWND parent, HWND child) {
    // A missing child becomes JSON null, so a reader of the output can tell it from a child with
    // empty text.
    if (child == nullptr) return nullptr;
    RECT rect{};
    GetWindowRect(child, &rect);
    // Turns the screen rectangle into the parent's client coordinates by treating it as two
    // points. The reported x and y therefore stay the same wherever the parent stands on the
    // screen.
    MapWindowPoints(HWND_DESKTOP, parent, reinterpret_cast<POINT*>(&rect), 2);
    return json{{"class", class_of(child)},
                {"id", GetDlgCtrlID(child)},
                {"x", rect.left},
                {"y", rect.top},
                {"width", rect.right - rect.left},
                {"height", rect.bottom - rect.top},
                {"style", static_cast<std::uint32_t>(GetWindowLongPtrW(child, GWL_STYLE))},
                {"ex_style", static_cast<std::uint32_t>(GetWindowLongPtrW(child, GWL_EXSTYLE))},
                {"enabled", IsWindowEnabled(child) != FALSE},
                {"text", text_of(child)}};
}

HWND child_with_class(HWND parent, const wchar_t* class_name) {
    return FindWindowExW(parent, nullptr, class_name, nullptr);
}

// Menus and fonts belong to the process that made them, so these facts are read by the hook
// library from inside the window's own process; 0 when it did not answer.
LONG_PTR ask_inside(HWND window) {
    namespace probe = brindlecove::probe;
    wchar_t own_path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, own_path, MAX_PATH);
    std::wstring hook_path(own_path);
    // Keeps everything up to and including the last separator, so the hook library is looked for
    // beside this program: for C:\t\probe.exe the separator is at index 4 and five characters
    // stay. Without a separator, npos + 1 wraps to 0 and the bare library name is left.
    hook_path.resize(hook_path.find_last_of(L"\\/") + 1);
    hook_path += L"brindlecove-ui-probe-hook.dll";
    const HMODULE library = LoadLibraryW(hook_path.c_str());
    if (library == nullptr) return 0;
    const auto procedure = reinterpret_cast<HOOKPROC>(
        reinterpret_cast<void (*)()>(GetProcAddress(library, probe::kHookProcedure)));
    // Hooking the thread that owns the window makes the system load the library into that process,
    // where the procedure then sees each message the thread takes from its queue. That is why the
    // procedure has to live in a DLL and its module is passed along.
    const HHOOK hook = procedure != nullptr ? SetWindowsHookExW(WH_GETMESSAGE, procedure, library,
                                                                GetWindowThreadProcessId(window, nullptr))
                                            : nullptr;
    LONG_PTR answer = 0;
    if (hook != nullptr) {
        // Properties stay on the window after a query, so the number tells this answer from one
        // left by an earlier round. The low bit keeps it from being 0, which is what GetPropW
        // returns for a property that is not set.
        const auto sequence = static_cast<WPARAM>(GetTickCount()) | 1u;
        PostMessageW(window, RegisterWindowMessageW(probe::kQueryMessage), sequence, 0);
        poll([&] {
            if (!IsWindow(window)) return true;  // closed meanwhile: no answer
            // The hook sets the answer first and the sequence second, so once the sequence
            // matches, the answer read next belongs to this query. Swapping the two calls in the
            // hook would break that.
            if (reinterpret_cast<WPARAM>(GetPropW(window, probe::kSequenceProperty)) != sequence) return false;
            answer = reinterpret_cast<LONG_PTR>(GetPropW(window, probe::kAnswerProperty));
            return true;
        });
        // The hook has to stay until the poll is over, since it produces the answer, and it has to
        // go before the library that holds its procedure is released here.
        UnhookWindowsHookEx(hook);
    }
    FreeLibrary(library);
    return answer;
}

// Asks until the window has handled everything sent to it before: input waiting behind the
// query, and messages posted while the earlier ones were handled (Alt+F4 posts SC_CLOSE).
LONG_PTR inside_facts(HWND window) {
    LONG_PTR facts = 0;
    // Takes at least two rounds: the second query queues behind whatever was posted while the
    // window handled messages ahead of the first. After 100 rounds with input still pending, the
    // last facts are returned as they are. A result of 0 means no answer or a window that has
    // closed.
    for (int round = 0; round < 100; ++round) {
        facts = ask_inside(window);
        if (facts == 0 || !IsWindow(window)) return 0;
        if (round >= 1 && (facts & brindlecove::probe::kInputPending) == 0) return facts;
        Sleep(kPollStepMs);
    }
    return facts;
}

std::string menu_close_state(LONG_PTR facts) {
    namespace probe = brindlecove::probe;
    // The order of the tests matters. Without an answer the other bits are all clear and would
    // read as "missing", and an item that is both grayed and disabled is reported as "grayed".
    if ((facts & probe::kAnswered) == 0) return "unknown";
    if ((facts & probe::kMenuCloseFound) == 0) return "missing";
    if ((facts & probe::kMenuCloseGrayed) != 0) return "grayed";
    if ((facts & probe::kMenuCloseDisabled) != 0) return "disabled";
    return "enabled";
}

// What any process can read; the window may change it between two reads.
json outside_state(HWND window) {
    RECT rect{};
    GetWindowRect(window, &rect);
    const HWND log = child_with_class(window, L"Edit");
    const HWND button = child_with_class(window, L"Button");
    GUITHREADINFO thread{};
    thread.cbSize = sizeof thread;
    // GetFocus would only see this program's own thread, so the focus is read from the thread that
    // owns the window. "other" remains for a focused window that is neither the window itself nor
    // its first Edit or Button child, and "none" means that the thread has no focus.
    GetGUIThreadInfo(GetWindowThreadProcessId(window, nullptr), &thread);
    std::string focus = "other";
    if (thread.hwndFocus == window) focus = "window";
    if (thread.hwndFocus == log && log != nullptr) focus = "log";
    if (thread.hwndFocus == button && button != nullptr) focus = "button";
    if (thread.hwndFocus == nullptr) focus = "none";
    return json{{"found", true},
                {"title", text_of(window)},
                {"visible", IsWindowVisible(window) != FALSE},
                {"style", static_cast<std::uint32_t>(GetWindowLongPtrW(window, GWL_STYLE))},
                {"ex_style", static_cast<std::uint32_t>(GetWindowLongPtrW(window, GWL_EXSTYLE))},
                {"width", rect.right - rect.left},
                {"height", rect.bottom - rect.top},
                {"close_enabled", button != nullptr && IsWindowEnabled(button) != FALSE},
                {"focus", focus},
                {"log_text", log != nullptr ? text_of(log) : std::string()},
                {"log", child_layout(window, log)},
                {"button", child_layout(window, button)}};
}

// A consistent picture: the outside reads agree before and after the inside answer, so no
// timer tick fell between them.
json window_state(HWND window) {
    // Each attempt reads everything afresh. After 20 attempts without two equal reads the result
    // is the same as for a window that closed, so "found" being false does not prove that the
    // window is gone.
    for (int attempt = 0; attempt < 20; ++attempt) {
        json before = outside_state(window);
        const LONG_PTR facts = inside_facts(window);
        if (!IsWindow(window)) break;
        json state = outside_state(window);
        // Compared before the inside facts are added, while both objects still have the same keys;
        // after that they could never be equal.
        if (state != before) continue;
        state["menu_close"] = menu_close_state(facts);
        state["log_default_gui_font"] = (facts & brindlecove::probe::kLogDefaultGuiFont) != 0;
        state["button_default_gui_font"] = (facts & brindlecove::probe::kButtonDefaultGuiFont) != 0;
        state["class_as_expected"] = (facts & brindlecove::probe::kClassAsExpected) != 0;
        return state;
    }
    return json{{"found", false}};
}

json box_state(HWND box) {
    json buttons = json::array();
    // Passing the previous button as the starting point moves the search on to the next sibling,
    // and null ends it. Hidden buttons are left out, because a user could not press them.
    for (HWND child = FindWindowExW(box, nullptr, L"Button", nullptr); child != nullptr;
         child = FindWindowExW(box, child, L"Button", nullptr)) {
        if (IsWindowVisible(child)) buttons.push_back(json{{"id", GetDlgCtrlID(child)}, {"text", text_of(child)}});
    }
    const HWND text = GetDlgItem(box, kBoxTextId);
    return json{{"found", true},
                {"title", text_of(box)},
                {"text", text != nullptr ? text_of(text) : std::string()},
                {"buttons", buttons}};
}

void print(const json& value) {
    const std::string text = value.dump() + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    // The flush is needed by "hold", which goes on running after it has printed: a driver reading
    // through a pipe would otherwise wait for a line still in the buffer.
    std::fflush(stdout);
}

void post_key(HWND target, UINT down, UINT up, WPARAM key, UINT scan, bool alt) {
    // Packs the key data as the keyboard would: repeat count 1 in the low bits, the scan code from
    // bit 16, bit 29 for Alt held down, and on release bits 30 and 31 for "was down" and "goes
    // up". Alt+F4 with scan code 0x3E gives 0x203E0001 for the press and 0xE03E0001 for the
    // release.
    const LPARAM context = alt ? (1 << 29) : 0;
    const auto lparam_down = static_cast<LPARAM>(1 | (scan << 16)) | context;
    const auto lparam_up = lparam_down | (static_cast<LPARAM>(1) << 30) | (static_cast<LPARAM>(1) << 31);
    PostMessageW(target, down, key, lparam_down);
    PostMessageW(target, up, key, lparam_up);
}

// Keys go where the keyboard would send them: the window that has the focus.
HWND keyboard_target(HWND window) {
    GUITHREADINFO thread{};
    thread.cbSize = sizeof thread;
    if (GetGUIThreadInfo(GetWindowThreadProcessId(window, nullptr), &thread) && thread.hwndFocus != nullptr) {
        return thread.hwndFocus;
    }
    // Reached when the thread has no focus window or cannot be queried; the key then goes to the
    // top-level window itself.
    return window;
}

// A real mouse click at the button's centre: a disabled button never sees it.
void click(HWND control) {
    RECT rect{};
    GetWindowRect(control, &rect);
    // Injected input goes to whatever lies under the cursor, so the window is brought forward and
    // the cursor placed before anything is sent. A button from x 100 to 180 is clicked at 140.
    SetForegroundWindow(GetAncestor(control, GA_ROOT));
    SetCursorPos((rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2);
    INPUT inputs[2] = {};
    inputs[0].type = INPUT_MOUSE;
    inputs[0].mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
    inputs[1].type = INPUT_MOUSE;
    inputs[1].mi.dwFlags = MOUSEEVENTF_LEFTUP;
    // Both events go in one call, so no other input can fall between press and release.
    SendInput(2, inputs, sizeof(INPUT));
}

// Returns 0 once the request is on its way, 1 if there is no window or button to act on, and 2 for
// an unknown word. Nothing here waits for the window to react; its effect has to be looked for
// with another command, such as wait-gone or wait-box.
int close_request(const std::string& how) {
    const HWND window = find_window();
    if (window == nullptr) return 1;
    if (how == "button") {
        const HWND button = child_with_class(window, L"Button");
        if (button == nullptr) return 1;
        click(button);
    } else if (how == "wm-close") {
        PostMessageW(window, WM_CLOSE, 0, 0);
    } else if (how == "sc-close") {
        // Takes the route of the system menu's Close item, which default handling turns into
        // WM_CLOSE, whereas "wm-close" skips that step.
        PostMessageW(window, WM_SYSCOMMAND, SC_CLOSE, 0);
    } else if (how == "alt-f4") {
        post_key(keyboard_target(window), WM_SYSKEYDOWN, WM_SYSKEYUP, VK_F4, 0x3E, true);
    } else if (how == "enter") {
        post_key(keyboard_target(window), WM_KEYDOWN, WM_KEYUP, VK_RETURN, 0x1C, false);
    } else if (how == "escape") {
        post_key(keyboard_target(window), WM_KEYDOWN, WM_KEYUP, VK_ESCAPE, 0x01, false);
    } else {
        std::cerr << "unknown close request: " << how << '\n';
        return 2;
    }
    return 0;
}

int answer_box(const std::string& answer) {
    const HWND box = find_box();
    if (box == nullptr) return 1;
    if (answer == "close") {
        PostMessageW(box, WM_SYSCOMMAND, SC_CLOSE, 0);
        return 0;
    }
    // A word other than "ok" or "cancel" gives id 0 and ends in 1, just like a button that the box
    // does not have.
    const int id = answer == "ok" ? IDOK : answer == "cancel" ? IDCANCEL : 0;
    const HWND button = id != 0 ? GetDlgItem(box, id) : nullptr;
    if (button == nullptr) return 1;
    PostMessageW(button, BM_CLICK, 0, 0);
    return 0;
}

int screenshot(const std::string& path, HWND target) {
    if (target == nullptr) return 1;
    RECT rect{};
    GetWindowRect(target, &rect);
    const int width = rect.right - rect.left;
    const int height = rect.bottom - rect.top;
    if (width <= 0 || height <= 0) return 1;
    // Let the last paint reach the screen.
    RedrawWindow(target, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN | RDW_FRAME);
    Sleep(200);

    // Copies from the screen and not from the window, so the picture includes the frame and also
    // anything that covers the target at that moment.
    const HDC screen = GetDC(nullptr);
    const HDC memory = CreateCompatibleDC(screen);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;  // top-down rows
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    const HBITMAP bitmap = CreateDIBSection(memory, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    bool ok = bitmap != nullptr && bits != nullptr;
    if (ok) {
        const HGDIOBJ previous = SelectObject(memory, bitmap);
        ok = BitBlt(memory, 0, 0, width, height, screen, rect.left, rect.top, SRCCOPY) != FALSE;
        // A bitmap must not be deleted while it is selected into a device context, so the former
        // object goes back in before DeleteObject below.
        SelectObject(memory, previous);
    }
    std::vector<std::uint8_t> rgb;
    if (ok) {
        const auto pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
        const auto* bgra = static_cast<const std::uint8_t*>(bits);
        rgb.reserve(pixels * 3);
        // Each pixel takes four bytes in the order blue, green, red, unused, and write_png wants
        // red first: 10 20 30 00 becomes 30 20 10. Rows of 32-bit pixels need no padding, so one
        // index can run over the whole image.
        for (std::size_t i = 0; i < pixels; ++i) {
            rgb.push_back(bgra[i * 4 + 2]);
            rgb.push_back(bgra[i * 4 + 1]);
            rgb.push_back(bgra[i * 4]);
        }
    }
    if (bitmap != nullptr) DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    if (!ok) return 1;
    return brindlecove::probe::write_png(path, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                                         rgb)
               ? 0
               : 1;
}

// Exit codes for the driver: 0 for done, 1 when a window, box or control was not there or an
// action failed, 2 for a wrong command line. A known command with the wrong number of arguments
// falls through to the last message.
int run(const std::vector<std::string>& args) {
    if (args.empty()) {
        std::cerr << "usage: see the comment at the top of ui_probe.cpp\n";
        return 2;
    }
    const std::string& command = args[0];
    if (command == "hold") {
        // Ready once a window can be made: the desktop is up and has its display driver.
        const HWND marker = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                                            GetModuleHandleW(nullptr), nullptr);
        print(json{{"ready", marker != nullptr}});
        if (marker == nullptr) return 1;
        char buffer[64];
        DWORD read = 0;
        // What is read is thrown away; only the end of input or a read error stops the loop. The
        // marker window has to live until then, since it is what keeps the desktop in use.
        while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &read, nullptr) && read > 0) {
        }
        DestroyWindow(marker);
        return 0;
    }
    if (command == "state") {
        const HWND window = find_window();
        print(window != nullptr ? window_state(window) : json{{"found", false}});
        // The exit code says whether the window existed when it was looked up. The printed "found"
        // can still be false if it closed or kept changing while it was read.
        return window != nullptr ? 0 : 1;
    }
    if (command == "wait-window") {
        HWND window = nullptr;
        const bool found = poll([&] {
            window = find_window();
            return window != nullptr && IsWindowVisible(window) &&
                   (args.size() < 2 || text_of(window) == args[1]);
        });
        // After a timeout this still prints a window that is hidden or has another title, so a
        // failed test shows what was there; the exit code is 1 all the same.
        print(window != nullptr ? window_state(window) : json{{"found", false}});
        return found ? 0 : 1;
    }
    if (command == "wait-gone") return poll([] { return find_window() == nullptr; }) ? 0 : 1;
    if (command == "close" && args.size() == 2) return close_request(args[1]);
    if (command == "select" && args.size() == 3) {
        const HWND window = find_window();
        const HWND log = window != nullptr ? child_with_class(window, L"Edit") : nullptr;
        if (log == nullptr) return 1;
        // The message carries plain numbers, so it works across processes without shared memory.
        // END is read as signed because -1 has a meaning: 0 and -1 select the whole text.
        SendMessageW(log, EM_SETSEL, std::stoul(args[1]), static_cast<LPARAM>(std::stol(args[2])));
        return 0;
    }
    if (command == "wait-box") {
        HWND box = nullptr;
        const bool found = poll([&] {
            box = find_box();
            return box != nullptr && IsWindowVisible(box);
        });
        print(found ? box_state(box) : json{{"found", false}});
        return found ? 0 : 1;
    }
    if (command == "answer-box" && args.size() == 2) return answer_box(args[1]);
    if (command == "screenshot" && args.size() == 3) {
        return screenshot(args[1], args[2] == "box" ? find_box() : find_window());
    }
    std::cerr << "unknown probe command\n";
    return 2;
}

}  // namespace

int main() {
    // Keeps the C runtime from turning each line feed into a carriage return and a line feed.
    _setmode(_fileno(stdout), _O_BINARY);
    int count = 0;
    // The arguments come from the wide command line, so a title reaches the comparison with
    // text_of in the same UTF-8 form, whatever the code page.
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> args;
    for (int i = 1; argv != nullptr && i < count; ++i) args.push_back(to_utf8(argv[i]));
    if (argv != nullptr) LocalFree(argv);
    return run(args);
}
