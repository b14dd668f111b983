#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "system.hpp"

namespace brindlecove {

// The Win32 side of the seam.
std::unique_ptr<System> make_windows_system();

// WTF-8 paths to and from the UTF-16 that Win32 takes; unpaired surrogates survive.
std::wstring wide_path(std::string_view wtf8);
std::string path_from_wide(std::wstring_view wide);

}  // namespace brindlecove
