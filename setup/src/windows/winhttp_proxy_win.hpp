#pragma once

#include <optional>

#include "error.hpp"
#include "proxy.hpp"

namespace brindlecove {

// The WinHTTP default proxy ("netsh winhttp set proxy", or Group Policy): the setting that
// services and the SYSTEM account use. None when it says "direct".
Result<std::optional<MachineProxy>> read_winhttp_proxy();

}  // namespace brindlecove
