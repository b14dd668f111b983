#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent_config.hpp"
#include "command_line.hpp"
#include "service_command.hpp"
#include "tag/profile.hpp"
#include "validation.hpp"

namespace brindlecove::runner {
namespace {

TEST(RunnerCommandLine, AcceptedCommands) {
    struct Case {
        const char* name;
        std::vector<std::string> input;
        Command expected;
    };
    const Case cases[] = {
        {"install", {"install", "--server-url", "https://fleet.example/"}, InstallCommand{"https://fleet.example/"}},
        {"install with equals", {"install", "--server-url=https://a.example"}, InstallCommand{"https://a.example"}},
        {"uninstall", {"uninstall"}, UninstallCommand{false}},
        {"uninstall purge", {"uninstall", "--purge"}, UninstallCommand{true}},
        {"service", {"service"}, ServiceCommand{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_command_line(c.input);
        ASSERT_TRUE(parsed.has_value()) << parsed.error().message_chain();
        EXPECT_EQ(*parsed, c.expected);
    }
}

TEST(RunnerCommandLine, HelpIsText) {
    for (const char* flag : {"--help", "-h"}) {
        SCOPED_TRACE(flag);
        auto parsed = parse_command_line({flag});
        ASSERT_TRUE(parsed.has_value());
        const auto* help = std::get_if<HelpCommand>(&*parsed);
        ASSERT_NE(help, nullptr);
        EXPECT_NE(help->text.find("install"), std::string::npos);
        EXPECT_NE(help->text.find("uninstall"), std::string::npos);
        // The service mode is for the service control manager only.
        EXPECT_EQ(help->text.find("service "), std::string::npos);
    }
    auto install_help = parse_command_line({"install", "--help"});
    ASSERT_TRUE(install_help.has_value());
    ASSERT_TRUE(std::holds_alternative<HelpCommand>(*install_help));
    EXPECT_NE(std::get<HelpCommand>(*install_help).text.find("--server-url"), std::string::npos);
}

TEST(RunnerCommandLine, RejectedCommandsGiveAFixedLine) {
    // The script copies a rejection into its log: the text never repeats what was given, here
    // a token typed in the wrong place.
    const std::string secret = "abc_SecretToken123";
    struct Case {
        const char* name;
        std::vector<std::string> input;
        std::string expected;
    };
    const Case cases[] = {
        {"nothing", {}, "a command is required; expected install or uninstall"},
        {"option without command", {"--purge"}, "a command is required; expected install or uninstall"},
        {"value without command", {"--" + secret}, "a command is required; expected install or uninstall"},
        {"unknown command", {secret}, "unknown command; expected install or uninstall"},
        {"command in another case", {"Install", "--server-url", "https://a.example"},
         "unknown command; expected install or uninstall"},
        {"install without url", {"install"}, "--server-url is required"},
        {"install url without value", {"install", "--server-url"}, "--server-url requires a value"},
        {"install url twice", {"install", "--server-url", "https://a.example", "--server-url", secret},
         "--server-url is given more than once"},
        {"install url twice with equals", {"install", "--server-url=https://a.example", "--server-url=" + secret},
         "--server-url is given more than once"},
        {"purge with a value", {"uninstall", "--purge=" + secret}, "--purge takes no value"},
        {"purge with a flag value", {"uninstall", "--purge=true"}, "--purge takes no value"},
        {"purge with an empty value", {"uninstall", "--purge="}, "--purge takes no value"},
        {"purge on install", {"install", "--server-url", "https://a.example", "--purge"}, "unexpected argument"},
        {"unknown option", {"uninstall", "--" + secret}, "unexpected argument"},
        {"unknown option with value", {"uninstall", "--force=" + secret}, "unexpected argument"},
        {"short option", {"install", "--server-url", "https://a.example", "-x", secret}, "unexpected argument"},
        {"stray value", {"uninstall", secret}, "unexpected argument"},
        {"two commands", {"uninstall", "install"}, "unexpected argument"},
        {"service with a value", {"service", secret}, "unexpected argument"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_command_line(c.input);
        ASSERT_FALSE(parsed.has_value());
        const std::string message = parsed.error().message_chain();
        EXPECT_EQ(message, c.expected);
        EXPECT_EQ(message.find("SecretToken"), std::string::npos);
    }
}

// The runner is handed the profile's agent_url: it must decide as the profile's validation did,
// or a profile that passed would install everything up to the runner and fail there.
TEST(RunnerValidation, ServerUrlsAsTheProfileDecides) {
    struct Case {
        const char* name;
        std::string input;
        bool expected;
    };
    const Case cases[] = {
        {"https host", "https://fleet.example", true},
        {"https host port path", "https://fleet.example:8220/agents/", true},
        {"https upper-case scheme and host", "HTTPS://Fleet.Example/", true},
        {"https ipv6", "https://[2001:db8::1]:443/", true},
        {"https non-ascii host", "https://b\xC3\xBC" "cher.example/", true},
        {"https empty port", "https://fleet.example:/", true},
        {"https default port", "https://fleet.example:443/", true},
        {"https slashes before the host", "https:///fleet.example/", true},
        {"https semicolon in path", "https://fleet.example/a;b", true},
        {"http localhost", "http://localhost:8080/", true},
        {"http localhost upper-case", "http://LOCALHOST/", true},
        {"http localhost empty port", "http://localhost:/", true},
        {"http 127.0.0.1", "http://127.0.0.1:9/", true},
        {"http 127.0.0.1 trailing dot", "http://127.0.0.1./", true},
        {"http shortened ipv4", "http://127.1/", true},
        {"http hexadecimal ipv4", "http://0x7f.0.0.1/", true},
        {"http octal ipv4", "http://0177.0.0.1:9/", true},
        {"http ipv4 as one number", "http://2130706433/", true},
        {"http ::1", "http://[::1]:9", true},
        {"http uncompressed ::1", "http://[0:0:0:0:0:0:0:1]/", true},
        {"http ::1 with leading zeros", "http://[0000::0001]/", true},
        {"http other host", "http://fleet.example/", false},
        {"http other loopback", "http://127.0.0.2/", false},
        {"http other loopback, hexadecimal", "http://0x7f.0.0.2/", false},
        {"http ipv4-mapped loopback", "http://[::ffff:127.0.0.1]/", false},
        {"http localhost trailing dot", "http://localhost./", false},
        {"http loopback-looking user", "http://localhost@fleet.example/", false},
        {"ftp", "ftp://fleet.example/", false},
        {"file", "file:///C:/agent", false},
        {"no scheme", "fleet.example", false},
        {"empty", "", false},
        {"empty brackets", "https://[]/", false},
        {"unclosed bracket", "https://[::1/", false},
        {"credentials", "https://user:pass@fleet.example/", false},
        {"user only", "https://user@fleet.example/", false},
        {"port too large", "https://fleet.example:65536/", false},
        {"port with letters", "https://fleet.example:80a/", false},
        {"empty query", "https://fleet.example/?", false},
        {"query", "https://fleet.example/?a=b", false},
        {"empty fragment", "https://fleet.example/#", false},
        {"percent-encoded", "https://fleet.example/a%20b", false},
        {"space", "https://fleet.example/a b", false},
        {"leading space", " https://fleet.example/", false},
        {"tab", "https://fleet.example/\t", false},
        {"newline", "https://fleet.example/\n", false},
        {"quote", "https://fleet.example/\"", false},
        {"backslash", "https://fleet.example\\x", false},
        {"C1 control", "https://fleet.example/\xC2\x85", false},
        {"no-break space", "https://fleet.example/\xC2\xA0", false},
        {"right-to-left override", "https://fleet.example/\xE2\x80\xAE", false},
        {"not UTF-8", "https://fleet.example/\xFF", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = validate_server_url(c.input);
        EXPECT_EQ(result.has_value(), c.expected);
        if (!result && !c.input.empty()) {
            EXPECT_EQ(result.error().message_chain().find(c.input), std::string::npos);
        }
        Profile profile;
        profile.format = 1;
        profile.agent = AgentKind::BrindlecoveAgent;
        profile.agent_url = c.input;
        profile.enrollment_token = "bce_0123456789abcdef";
        EXPECT_EQ(Profile::validate(profile).has_value(), c.expected) << "the profile decides otherwise";
    }
}

TEST(RunnerValidation, ServerUrlsNoLongerThanAProfile) {
    const std::string prefix = "https://fleet.example/";
    EXPECT_TRUE(validate_server_url(prefix + std::string(max_server_url_length - prefix.size(), 'a')).has_value());
    EXPECT_FALSE(validate_server_url(prefix + std::string(max_server_url_length + 1 - prefix.size(), 'a')).has_value());
}

TEST(RunnerValidation, EnrollmentTokens) {
    struct Case {
        const char* name;
        std::string input;
        bool expected;
    };
    const Case cases[] = {
        {"typical", "bce_0123456789abcdefABCDEF-_", true},
        {"one character", "a", true},
        {"longest", std::string(max_token_length, 'x'), true},
        {"too long", std::string(max_token_length + 1, 'x'), false},
        {"empty", "", false},
        {"dot", "bce_abc.def", false},
        {"plus", "bce_abc+def", false},
        {"equals", "bce_abcdef==", false},
        {"space", "bce_abc def", false},
        {"newline", "bce_abcdef\n", false},
        {"non-ascii letter", "bce_\xC3\xA4" "bcdef", false},
        {"zero byte", std::string("bce_abc\0def", 11), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = validate_enrollment_token(c.input);
        EXPECT_EQ(result.has_value(), c.expected);
        if (!result && !c.input.empty()) {
            EXPECT_EQ(result.error().message_chain().find(c.input), std::string::npos);
        }
    }
}

TEST(RunnerServiceCommand, QuotesThePathAndAddsTheServiceArgument) {
    struct Case {
        const char* name;
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {"program files", R"(C:\Program Files\Brindlecove\brindlecove-agent\brindlecove-agent.exe)",
         R"("C:\Program Files\Brindlecove\brindlecove-agent\brindlecove-agent.exe" service)"},
        {"no blanks", R"(C:\a\b.exe)", R"("C:\a\b.exe" service)"},
        {"non-ascii", "C:\\Programme\\B\xC3\xBC" "ro\\a.exe", "\"C:\\Programme\\B\xC3\xBC" "ro\\a.exe\" service"},
        {"long path prefix", R"(\\?\C:\a\b.exe)", R"("\\?\C:\a\b.exe" service)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto line = service_command_line(c.input);
        ASSERT_TRUE(line.has_value());
        EXPECT_EQ(*line, c.expected);
    }
}

TEST(RunnerServiceCommand, TheServiceArgumentSelectsServiceMode) {
    auto line = service_command_line(R"(C:\a b\c.exe)");
    ASSERT_TRUE(line.has_value());
    const std::string after_program = line->substr(line->rfind('"') + 2);
    auto parsed = parse_command_line({after_program});
    ASSERT_TRUE(parsed.has_value());
    EXPECT_TRUE(std::holds_alternative<ServiceCommand>(*parsed));
}

TEST(RunnerServiceCommand, UnquotablePathsAreRefused) {
    for (const std::string& path : {std::string(), std::string(R"(C:\a"b\c.exe)"), std::string("C:\\a\nb.exe")}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(service_command_line(path).has_value());
    }
}

TEST(RunnerConfig, RoundTrip) {
    const AgentConfig config{"https://fleet.example:8220/", "bce_0123456789abcdef"};
    const std::string text = encode_config(config);
    EXPECT_EQ(text,
              "{\n  \"server_url\": \"https://fleet.example:8220/\",\n"
              "  \"enrollment_token\": \"bce_0123456789abcdef\"\n}\n");
    auto decoded = decode_config(text);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message_chain();
    EXPECT_EQ(*decoded, config);
}

TEST(RunnerConfig, DamagedTextIsRefusedWithoutQuotingIt) {
    struct Case {
        const char* name;
        std::string input;
    };
    const Case cases[] = {
        {"empty", ""},
        {"not json", "bce_SecretToken1 is here"},
        {"truncated", R"({"server_url":"https://a.example","enrollment_token":"bce_SecretToken1)"},
        {"array", R"(["https://a.example","bce_SecretToken1"])"},
        {"missing token", R"({"server_url":"https://a.example"})"},
        {"extra member", R"({"server_url":"https://a.example","enrollment_token":"bce_SecretToken1","x":1})"},
        {"token not a string", R"({"server_url":"https://a.example","enrollment_token":1})"},
        {"bad token", R"({"server_url":"https://a.example","enrollment_token":"bce_SecretToken1!"})"},
        {"bad url", R"({"server_url":"http://a.example","enrollment_token":"bce_SecretToken1"})"},
        {"too large", std::string(max_config_size + 1, ' ')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = decode_config(c.input);
        ASSERT_FALSE(decoded.has_value());
        const std::string message = decoded.error().message_chain();
        EXPECT_TRUE(message.starts_with("the agent configuration is damaged")) << message;
        EXPECT_EQ(message.find("SecretToken"), std::string::npos) << message;
    }
}

}  // namespace
}  // namespace brindlecove::runner
