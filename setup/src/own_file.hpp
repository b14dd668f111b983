#pragma once

#include "error.hpp"
#include "system.hpp"

namespace brindlecove {

// This executable's own file, held open from now on while the bytes live, and checked against
// the program that runs (where the platform can tell): what a run takes from its file (the
// profile, the copies it writes) comes from these bytes, never from the path again, which
// whoever started the setup may have pointed at another file meanwhile.
Result<FileBytes> hold_own_file(System& system);

}  // namespace brindlecove
