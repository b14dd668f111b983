#pragma once

#include <memory>
#include <string>
#include <vector>

#include "system.hpp"

namespace brindlecove {

// The POSIX side of the seam, for native builds (tests and simulated Windows runs); never
// shipped. BRINDLECOVE_NATIVE_IMAGE, when set, names the file read as this executable's own
// image (a native executable carries no Windows tag).
std::unique_ptr<System> make_posix_system(std::vector<std::string> arguments);

}  // namespace brindlecove
