#include "confirmation.hpp"

#include "tag/profile.hpp"

namespace brindlecove {

std::optional<std::string> confirmation_text(const ScriptRun& run) {
    const std::string name(display_name(run.agent));
    switch (run.operation) {
        case Operation::Install: {
            // A look-alike or right-to-left host reads like another server; the ASCII form that
            // will be contacted does not.
            const std::optional<std::string> server = server_as_contacted(run.agent_url);
            return "Install " + name + " and connect this machine to:\n\n" + run.agent_url +
                   (server ? "\nServer address: " + *server : std::string()) + "\n\nThe agent will run as a Windows system service. Continue only if this is your intended "
                   "Brindlecove server.";
        }
        case Operation::Uninstall:
            return "Remove " + name + " and its Windows service?" +
                   (run.purge ? "\nSaved enrollment credentials will also be removed."
                              : "\nProtected enrollment state will be retained for repair.");
        case Operation::WriteRemovalCopy:
        case Operation::ExtractRunner:
        case Operation::RemoveTree:
        case Operation::SecureTree:
        case Operation::Activate:
        case Operation::Watch:
            return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace brindlecove
