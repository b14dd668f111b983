#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace brindlecove {

// The five agent kinds, in declared order.
enum class AgentKind { Telegraf, Vector, ElasticAgent, BrindlecoveAgent, Alloy };

inline constexpr std::array<AgentKind, 5> kAgentKinds = {
    AgentKind::Telegraf, AgentKind::Vector, AgentKind::ElasticAgent, AgentKind::BrindlecoveAgent,
    AgentKind::Alloy};

// The name used in the profile, on the command line, in the script request and in every
// per-agent name on the machine.
constexpr std::string_view json_name(AgentKind kind) {
    switch (kind) {
        case AgentKind::Telegraf: return "telegraf";
        case AgentKind::Vector: return "vector";
        case AgentKind::ElasticAgent: return "elastic-agent";
        case AgentKind::BrindlecoveAgent: return "brindlecove-agent";
        case AgentKind::Alloy: return "alloy";
    }
    return {};
}

// The name shown to people (confirmation box, window title).
constexpr std::string_view display_name(AgentKind kind) {
    switch (kind) {
        case AgentKind::Telegraf: return "Telegraf";
        case AgentKind::Vector: return "Vector";
        case AgentKind::ElasticAgent: return "Elastic Agent";
        case AgentKind::BrindlecoveAgent: return "Brindlecove Agent";
        case AgentKind::Alloy: return "Alloy";
    }
    return {};
}

// Exact, case-sensitive match of a JSON name; no aliases.
constexpr std::optional<AgentKind> agent_kind_from_json_name(std::string_view name) {
    for (AgentKind kind : kAgentKinds) {
        if (json_name(kind) == name) return kind;
    }
    return std::nullopt;
}

}  // namespace brindlecove
