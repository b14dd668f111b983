#pragma once

#include <string>

#include "error.hpp"

namespace brindlecove::runner {

// The full path of the running executable.
[[nodiscard]] Result<std::wstring> own_executable_path();

// The value of an environment variable as UTF-8; an error when it is unset or empty.
[[nodiscard]] Result<std::string> read_environment_variable(const std::wstring& name);

// %ProgramData%, from the known folder rather than the caller's environment.
[[nodiscard]] Result<std::wstring> program_data_directory();

}  // namespace brindlecove::runner
