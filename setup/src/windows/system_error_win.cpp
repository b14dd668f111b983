/*
 * Turns a Windows error code into an Error with the system's message text, followed by the code in
 * decimal.
 */
#include <windows.h>

#include <string>

#include "error.hpp"
#include "windows/text_win.hpp"

namespace brindlecove {

Error system_error(std::uint32_t code) {
    wchar_t* buffer = nullptr;
    // ALLOCATE_BUFFER makes the system allocate the text, hence the cast and the LocalFree below.
    // IGNORE_INSERTS leaves placeholders such as %1 alone, as no arguments are supplied.
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    if (length > 0 && buffer != nullptr) {
        text = to_utf8(std::wstring_view(buffer, length));
    }
    if (buffer != nullptr) LocalFree(buffer);
    // The system's texts end in CR LF; the message keeps its own punctuation.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    if (text.empty()) text = "Unknown error";
    return Error(text + " (os error " + std::to_string(code) + ")");
}

}  // namespace brindlecove
