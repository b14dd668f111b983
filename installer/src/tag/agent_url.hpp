#pragma once

#include <string_view>

// The rule for the URL of a server's agent listener, as a profile writes it. The profile's
// validation decides with it, and so does the agent runner, which is handed the profile's URL:
// one rule, so that no URL passes one and fails the other.
namespace brindlecove {

enum class AgentUrlCheck {
    Valid,
    // Not an absolute URL (or a text that hides characters from whoever reads it).
    Unparsable,
    // A URL, but not https (http only to a loopback host), or with credentials, query,
    // fragment, no host, or a character that a profile URL never holds.
    NotAllowed,
};

// Decides after WHATWG parsing: loopback is the serialized host localhost, 127.0.0.1 or [::1],
// so every form that serializes to one of them counts (127.1, 0x7f.0.0.1, [0:0:0:0:0:0:0:1]).
[[nodiscard]] AgentUrlCheck check_agent_url(std::string_view text);

}  // namespace brindlecove
