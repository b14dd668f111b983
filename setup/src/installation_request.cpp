#include "installation_request.hpp"

#include <vector>

#include "proxy.hpp"
#include "tag/tag.hpp"

namespace brindlecove {

ScriptRun installation_run(const Profile& profile, const std::optional<nlohmann::json>& proxy) {
    ScriptRun run;
    run.operation = Operation::Install;
    run.agent = profile.agent;
    run.agent_url = profile.agent_url;
    run.request = nlohmann::json::object();
    run.request["action"] = "install";
    run.request["agent"] = std::string(json_name(profile.agent));
    run.request["profile"] = Profile::to_json_object(profile);
    if (proxy) run.request["proxy"] = *proxy;
    return run;
}

Result<ScriptRun> prepare_installation(System& system, const FileBytes& own_file,
                                       const std::optional<std::string>& proxy_option) {
    const std::expected<Profile, InstallerError> profile = read_installation_profile(own_file.bytes());
    if (!profile) return std::unexpected(Error(profile.error().text()));
    std::optional<MachineProxy> machine;
    if (!proxy_option) {
        // A setting that cannot be read is no setting: the script then takes the account's own
        // proxy, as it would on a machine without one.
        Result<std::optional<MachineProxy>> read = system.machine_proxy();
        if (read) machine = *read;
    }
    const std::expected<std::optional<nlohmann::json>, std::string> proxy = proxy_request_member(proxy_option, machine);
    if (!proxy) return std::unexpected(Error(proxy.error()));
    return installation_run(*profile, *proxy);
}

}  // namespace brindlecove
