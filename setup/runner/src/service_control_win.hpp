#pragma once

#include <string>

#include "error.hpp"
#include "handles_win.hpp"

// The runner's own service in the service control manager.
namespace brindlecove::runner {

enum class ServiceChange { Created, Reconfigured };

[[nodiscard]] Result<ServiceHandle> open_service_manager(DWORD access);

// Creates the service, or brings an existing one to this configuration (stopping it first if
// it runs, so that it starts again with the new settings); then starts it and waits until it
// reports running.
[[nodiscard]] Result<ServiceChange> install_service(SC_HANDLE manager, const std::wstring& command_line);

// Stops the service, waits for its process to end and deletes it. False when it did not exist.
[[nodiscard]] Result<bool> remove_service(SC_HANDLE manager);

}  // namespace brindlecove::runner
