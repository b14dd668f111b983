/*
 * Carries out the install and uninstall commands and composes the line that reports success.
 * Installing gathers and checks its inputs, opens the service manager, saves the configuration and
 * only then touches the service. Uninstalling works the other way round: the service goes first,
 * then, if asked, the data.
 */
#include "commands_win.hpp"

#include <windows.h>

#include "data_directory_win.hpp"
#include "environment_win.hpp"
#include "service_command.hpp"
#include "service_control_win.hpp"
#include "validation.hpp"
#include "windows/text_win.hpp"

namespace brindlecove::runner {

Result<std::string> run_install(const InstallCommand& command) {
    // Everything is checked before anything on the machine changes.
    if (auto valid = validate_server_url(command.server_url); !valid) return std::unexpected(valid.error());
    auto token = read_environment_variable(to_wide(token_variable));
    if (!token) return std::unexpected(token.error());
    if (auto valid = validate_enrollment_token(*token); !valid) return std::unexpected(valid.error());

    auto executable = own_executable_path();
    if (!executable) return std::unexpected(executable.error().context("finding this executable"));
    auto command_line = service_command_line(to_utf8(*executable));
    if (!command_line) return std::unexpected(command_line.error());

    // Asking for the right to create services first fails early, and cleanly, without elevation.
    auto manager = open_service_manager(SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
    if (!manager) return std::unexpected(manager.error());

    // Saved before the service is created or changed, so a failed save leaves the service as it
    // was. A failure after this point leaves the new configuration on disk, and running install
    // again replaces it.
    if (auto saved = save_config(AgentConfig{command.server_url, *token}); !saved) {
        return std::unexpected(saved.error().context("saving the agent configuration"));
    }
    auto change = install_service(manager->get(), to_wide(*command_line));
    if (!change) return std::unexpected(change.error().context("installing the service " + std::string(service_name)));
    return std::string(*change == ServiceChange::Created ? "Installed" : "Reconfigured") + " the service " +
           std::string(service_name) + "; it is running.";
}

Result<std::string> run_uninstall(const UninstallCommand& command) {
    auto manager = open_service_manager(SC_MANAGER_CONNECT);
    if (!manager) return std::unexpected(manager.error());
    // A failure here returns before the purge, so the data is kept as long as the service could
    // not be removed.
    auto removed = remove_service(manager->get());
    if (!removed) return std::unexpected(removed.error().context("removing the service " + std::string(service_name)));
    // False means there was no service, which counts as success: "uninstall --purge" can still
    // clear data left by an earlier run.
    std::string summary = *removed ? "Removed the service " + std::string(service_name) + "."
                                   : "The service " + std::string(service_name) + " is not installed.";
    if (command.purge) {
        // By now the service is gone. If the purge fails, a second run reports the service as not
        // installed and tries the data again.
        auto purged = purge_data_directory();
        if (!purged) return std::unexpected(purged.error().context("deleting the agent's data"));
        summary += *purged ? " Deleted its data." : " It has no data to delete.";
    }
    return summary;
}

}  // namespace brindlecove::runner
