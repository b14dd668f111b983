#pragma once

#include <string>
#include <string_view>

// The one place where UTF-8 meets the UTF-16 of Win32. Invalid input is replaced with U+FFFD.
namespace brindlecove {

std::wstring to_wide(std::string_view utf8);
std::string to_utf8(std::wstring_view utf16);

}  // namespace brindlecove
