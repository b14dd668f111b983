/*
 * Pins down, character for character, the question that confirmation_text produces for a run, and
 * that some operations produce none. Each test builds its runs through run_of and compares the
 * result with text spelled out here, so a change of wording has to be made in both places. The
 * tables cover the install and removal wording and the extra server line for unusual hosts; the
 * last test goes through the agents in kAgentKinds.
 */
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
    // No value means that no question may be asked, which differs from an empty question.
    std::optional<std::string> expected;
};

// Opens with a blank line, so it can follow either the URL or the server line, and closes every
// install text expected below.
const std::string kServiceSentence =
    "\n\nThe agent will run as a Windows system service. Continue only if this is your intended Brindlecove "
    "server.";

TEST(ConfirmationText, NamesTheAgentAndServerExactly) {
    // The URL has to come back untouched, with its letter case, dot segments, query and fragment.
    // Only the added server line is normalised, and it stops after the host: the path with the
    // emoji is not repeated there.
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
         "\xF0\x9F\x98\x80\nServer address: https://xn--9dbne9b.example" +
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
        // Names the row in a failure message. EXPECT_EQ does not stop the test, so the remaining
        // rows still run.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(confirmation_text(c.run), c.expected);
    }
}

// The server as it will be contacted, on a line of its own after the URL, whenever the host as
// written differs from its ASCII form other than in letter case; every other line stays.
TEST(ConfirmationText, NamesTheServerAsContactedWhenTheHostIsNotPlainAscii) {
    struct HostCase {
        const char* name;
        std::string url;
        std::optional<std::string> server;
    };
    // In the row with the unusual dot, the bytes E3 80 82 are U+3002, which counts as a separator
    // between labels. Its literal is split after \x82 because the e of "example" would otherwise
    // be read as another hex digit.
    const HostCase cases[] = {
        {"all-ASCII", "https://fleet.example:8443/agent", std::nullopt},
        {"ASCII in other letter case", "HTTPS://Fleet.EXAMPLE/agent", std::nullopt},
        {"loopback", "http://localhost:8080/", std::nullopt},
        {"Cyrillic look-alike", "https://fleet.ex\xD0\xB0mple/agent", "https://fleet.xn--exmple-4nf"},
        {"Hebrew, with a port", "https://\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D.example:8443/",
         "https://xn--9dbne9b.example:8443"},
        {"mixed-script label", "https://p\xD0\xB0ypal.example/", "https://xn--pypal-4ve.example"},
        {"mixed-script labels", "https://\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D.ex\xD0\xB0mple/",
         "https://xn--9dbne9b.xn--exmple-4nf"},
        {"full-width dot", "https://fleet\xE3\x80\x82" "example/", "https://fleet.example"},
        {"short loopback address", "http://127.1:8080/", "http://127.0.0.1:8080"},
    };
    for (const HostCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string line = c.server ? "\nServer address: " + *c.server : std::string();
        EXPECT_EQ(confirmation_text(run_of(Operation::Install, AgentKind::Telegraf, false, c.url)),
                  "Install Telegraf and connect this machine to:\n\n" + c.url + line + kServiceSentence);
    }
}

TEST(ConfirmationText, EveryAgentByItsDisplayName) {
    for (AgentKind kind : kAgentKinds) {
        SCOPED_TRACE(std::string(json_name(kind)));
        const auto text = confirmation_text(run_of(Operation::Uninstall, kind));
        // Has to stop the test on failure, since the next line dereferences the text.
        ASSERT_TRUE(text.has_value());
        // Only the start is compared, because the sentence after it depends on the purge flag and
        // not on the agent.
        EXPECT_TRUE(text->starts_with("Remove " + std::string(display_name(kind)) + " and its Windows service?"));
    }
}

}  // namespace
}  // namespace brindlecove
