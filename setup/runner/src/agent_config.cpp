/*
 * Converts the agent's settings to JSON text and back. Encoding does not validate, so the caller
 * checks the values first; decoding trusts nothing and hands out a config only when the shape and
 * both values pass. Its failures all carry the same "damaged" wording.
 */
#include "agent_config.hpp"

#include <nlohmann/json.hpp>

#include "validation.hpp"

namespace brindlecove::runner {

namespace {

constexpr std::string_view damaged = "the agent configuration is damaged";

}  // namespace

std::string encode_config(const AgentConfig& config) {
    const nlohmann::ordered_json json = {
        {"server_url", config.server_url},
        {"enrollment_token", config.enrollment_token},
    };
    return json.dump(2) + "\n";
}

Result<AgentConfig> decode_config(std::string_view text) {
    // Checked before parsing, so oversized text costs no parser work; exactly 65536 bytes still
    // passes.
    if (text.size() > max_config_size) return std::unexpected(Error(std::string(damaged)));
    // The reader's own messages quote the text around a fault, which may be the token: they are
    // dropped.
    const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
    // Two members here plus both names found below means an unknown third key is rejected.
    if (json.is_discarded() || !json.is_object() || json.size() != 2) {
        return std::unexpected(Error(std::string(damaged)));
    }
    const auto url = json.find("server_url");
    const auto token = json.find("enrollment_token");
    // get<std::string> throws on any other JSON type, so the types are settled first.
    if (url == json.end() || token == json.end() || !url->is_string() || !token->is_string()) {
        return std::unexpected(Error(std::string(damaged)));
    }
    AgentConfig config{url->get<std::string>(), token->get<std::string>()};
    if (auto valid = validate_server_url(config.server_url); !valid) {
        return std::unexpected(valid.error().context(std::string(damaged)));
    }
    if (auto valid = validate_enrollment_token(config.enrollment_token); !valid) {
        return std::unexpected(valid.error().context(std::string(damaged)));
    }
    return config;
}

}  // namespace brindlecove::runner
