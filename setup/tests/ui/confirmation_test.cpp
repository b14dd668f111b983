#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "confirmation.hpp"

namespace brindlecove {
namespace {

ScriptRun run_of(Operation operation, AgentKind agent, bool purge = false, std::string url = {}) {
    ScriptRun run;
    run.operation = operation;
    run.agent = agent;
    run.purge = purge;
    run.agent_url = std::move(url);
    return run;
}

struct Case {
    const char* name;
    ScriptRun run;
    std::optional<std::string> expected;
};

const std::string kServiceSentence =
    "\n\nThe agent will run as a Windows system service. Continue only if this is your intended Brindlecove "
    "server.";

TEST(ConfirmationText, NamesTheAgentAndServerExactly) {
    const Case cases[] = {
        {"install Telegraf",
         run_of(Operation::Install, AgentKind::Telegraf, false, "https://monitor.example.com:8443/agents"),
         "Install Telegraf and connect this machine to:\n\nhttps://monitor.example.com:8443/agents" + kServiceSentence},
        {"install shows the URL as the profile holds it",
         run_of(Operation::Install, AgentKind::BrindlecoveAgent, false, "HTTPS://Monitor.Example.COM/a/../b?q=1#x"),
         "Install Brindlecove Agent and connect this machine to:\n\nHTTPS://Monitor.Example.COM/a/../b?q=1#x" +
             kServiceSentence},
        {"install with right-to-left and non-BMP characters in the URL",
         run_of(Operation::Install, AgentKind::Alloy, false,
                "https://\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D.example/\xF0\x9F\x98\x80"),
         "Install Alloy and connect this machine to:\n\nhttps://\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D.example/"
         "\xF0\x9F\x98\x80" +
             kServiceSentence},
        {"install ignores the purge flag", run_of(Operation::Install, AgentKind::Vector, true, "https://h/"),
         "Install Vector and connect this machine to:\n\nhttps://h/" + kServiceSentence},
        {"removal keeps enrollment state", run_of(Operation::Uninstall, AgentKind::ElasticAgent),
         "Remove Elastic Agent and its Windows service?\nProtected enrollment state will be retained for repair."},
        {"removal with purge", run_of(Operation::Uninstall, AgentKind::Telegraf, true),
         "Remove Telegraf and its Windows service?\nSaved enrollment credentials will also be removed."},
        {"activation asks nothing", run_of(Operation::Activate, AgentKind::Vector), std::nullopt},
        {"watch asks nothing", run_of(Operation::Watch, AgentKind::Vector), std::nullopt},
        {"removal copy asks nothing", run_of(Operation::WriteRemovalCopy, AgentKind::Telegraf), std::nullopt},
        {"runner extraction asks nothing", run_of(Operation::ExtractRunner, AgentKind::Telegraf), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(confirmation_text(c.run), c.expected);
    }
}

TEST(ConfirmationText, EveryAgentByItsDisplayName) {
    for (AgentKind kind : kAgentKinds) {
        SCOPED_TRACE(std::string(json_name(kind)));
        const auto text = confirmation_text(run_of(Operation::Uninstall, kind));
        ASSERT_TRUE(text.has_value());
        EXPECT_TRUE(text->starts_with("Remove " + std::string(display_name(kind)) + " and its Windows service?"));
    }
}

}  // namespace
}  // namespace brindlecove
