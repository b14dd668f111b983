#pragma once

#include <string>

#include "system.hpp"

namespace brindlecove {

// Opens this executable's file at `path` and holds it shared for reading alone; refuses a file
// that is not the one the system mapped this program from. The held bytes come with the
// program as it lies in memory, to check them against.
Result<HeldImage> hold_running_image(const std::wstring& path);

}  // namespace brindlecove
