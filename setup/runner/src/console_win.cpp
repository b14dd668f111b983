#include "console_win.hpp"

#include <windows.h>

#include <algorithm>
#include <limits>
#include <string>

#include "windows/text_win.hpp"

namespace brindlecove::runner {

namespace {

void write_line(DWORD which, std::string_view text) {
    const HANDLE stream = GetStdHandle(which);
    if (stream == nullptr || stream == INVALID_HANDLE_VALUE) return;
    std::string line(text);
    line += '\n';

    DWORD mode = 0;
    if (GetConsoleMode(stream, &mode) != 0) {
        const std::wstring wide = to_wide(line);
        if (wide.size() > std::numeric_limits<DWORD>::max()) return;
        DWORD written = 0;
        WriteConsoleW(stream, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
        return;
    }
    // A pipe or a file: the bytes as they are, continuing after partial writes.
    std::string_view rest = line;
    while (!rest.empty()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 1u << 20));
        DWORD written = 0;
        if (WriteFile(stream, rest.data(), chunk, &written, nullptr) == 0 || written == 0) return;
        rest.remove_prefix(written);
    }
}

}  // namespace

void write_output_line(std::string_view text) { write_line(STD_OUTPUT_HANDLE, text); }
void write_error_line(std::string_view text) {
    // Some system messages span lines; an error is always reported on one.
    std::string line(text);
    std::replace_if(line.begin(), line.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    write_line(STD_ERROR_HANDLE, line);
}

}  // namespace brindlecove::runner
