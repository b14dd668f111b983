#include "windows_quoting.hpp"

namespace brindlecove {

std::string quote_windows_argument(std::string_view argument) {
    if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string_view::npos) {
        return std::string(argument);
    }
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (const char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            // Backslashes before a quotation mark are doubled, and the mark itself escaped.
            out.append(backslashes * 2 + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out.push_back(c);
    }
    // Backslashes before the closing quotation mark are doubled.
    out.append(backslashes * 2, '\\');
    out.push_back('"');
    return out;
}

std::string windows_command_line(std::string_view program, std::span<const std::string> arguments) {
    // The program name ends at the next quotation mark, or at white space when unquoted; a
    // path holds no quotation mark, so quoting it whole is always right.
    std::string line = "\"";
    line += program;
    line += '"';
    for (const std::string& argument : arguments) {
        line += ' ';
        line += quote_windows_argument(argument);
    }
    return line;
}

std::optional<std::vector<std::wstring>> split_plain_command_line(std::wstring_view line) {
    const auto blank = [](wchar_t c) { return c == L' ' || c == L'\t'; };
    // A line that starts with white space gives an empty program name: the system's affair.
    if (line.empty() || blank(line.front())) return std::nullopt;
    std::size_t i = 0;
    std::vector<std::wstring> out;
    if (line.front() == L'"') {
        const std::size_t close = line.find(L'"', 1);
        // Unclosed, or text right after the closing mark: the system's affair.
        if (close == std::wstring_view::npos || (close + 1 < line.size() && !blank(line[close + 1]))) return std::nullopt;
        out.emplace_back(line.substr(1, close - 1));
        i = close + 1;
    } else {
        while (i < line.size() && !blank(line[i])) ++i;
        out.emplace_back(line.substr(0, i));
    }
    if (line.find(L'"', i) != std::wstring_view::npos) return std::nullopt;
    while (i < line.size()) {
        while (i < line.size() && blank(line[i])) ++i;
        const std::size_t start = i;
        while (i < line.size() && !blank(line[i])) ++i;
        if (i > start) out.emplace_back(line.substr(start, i - start));
    }
    return out;
}

}  // namespace brindlecove
