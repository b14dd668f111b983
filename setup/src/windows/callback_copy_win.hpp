#pragma once

#include <memory>
#include <string>

#include "system.hpp"

namespace brindlecove {

// A new folder with a random name in the Temp folder of `windows_directory`, made with a
// protected access list (the system and Administrators alone) and held without delete sharing,
// and the copy's file in it; both are removed when the copy is destroyed.
Result<std::unique_ptr<CallbackCopy>> create_callback_copy_in(const std::wstring& windows_directory);

}  // namespace brindlecove
