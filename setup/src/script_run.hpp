#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "tag/agent_kind.hpp"

namespace brindlecove {

enum class Operation { WriteRemovalCopy, ExtractRunner, RemoveTree, SecureTree, Uninstall, Activate, Watch, Install };

// A prepared script operation.
struct ScriptRun {
    Operation operation = Operation::Install;
    AgentKind agent = AgentKind::Telegraf;
    bool purge = false;          // removal only
    std::string agent_url;       // installation only: exactly as the profile holds it
    nlohmann::json request;      // the request object handed to the script
};

}  // namespace brindlecove
