#include "validation.hpp"

#include <algorithm>
#include <string>

#include "tag/agent_url.hpp"

namespace brindlecove::runner {

namespace {

constexpr std::string_view url_unparsable = "the server URL is not a valid URL";
constexpr std::string_view url_not_allowed =
    "the server URL must be an https URL without credentials, query or fragment (http only to a loopback "
    "address)";

// Spelled out as ranges so that the result does not depend on the C locale and bytes above 0x7F
// are refused.
bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

Result<void> validate_server_url(std::string_view url) {
    if (url.size() > max_server_url_length) return std::unexpected(Error(std::string(url_not_allowed)));
    switch (check_agent_url(url)) {
        case AgentUrlCheck::Valid: return {};
        case AgentUrlCheck::Unparsable: return std::unexpected(Error(std::string(url_unparsable)));
        case AgentUrlCheck::NotAllowed: break;
    }
    return std::unexpected(Error(std::string(url_not_allowed)));
}

Result<void> validate_enrollment_token(std::string_view token) {
    const bool valid_characters = std::all_of(token.begin(), token.end(),
                                              [](char c) { return is_ascii_alnum(c) || c == '-' || c == '_'; });
    // all_of is true for an empty token, hence the separate test. The 4096 in the message is
    // written out and has to follow max_token_length.
    if (token.empty() || token.size() > max_token_length || !valid_characters) {
        return std::unexpected(Error("the enrollment token in " + std::string(token_variable) +
                                     " is invalid: it must be 1 to 4096 ASCII letters, digits, '-' or '_'"));
    }
    return {};
}

}  // namespace brindlecove::runner
