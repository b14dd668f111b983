#pragma once

#include <string>
#include <string_view>

#include "error.hpp"

// What the agent keeps between runs, as the JSON text of its configuration file. The file lives
// only in the protected data directory, since it holds the enrollment token.
namespace brindlecove::runner {

inline constexpr std::string_view config_file_name = "config.json";
inline constexpr std::size_t max_config_size = 64 * 1024;

struct AgentConfig {
    std::string server_url;
    std::string enrollment_token;
    friend bool operator==(const AgentConfig&, const AgentConfig&) = default;
};

[[nodiscard]] std::string encode_config(const AgentConfig& config);

// Reads and validates a configuration file's text. Errors never quote the text.
[[nodiscard]] Result<AgentConfig> decode_config(std::string_view text);

}  // namespace brindlecove::runner
