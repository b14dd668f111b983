#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent_config.hpp"
#include "command_line.hpp"
#include "service_command.hpp"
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

TEST(RunnerValidation, ServerUrls) {
    struct Case {
        const char* name;
        std::string input;
        bool expected;
    };
    const Case cases[] = {
        {"https host", "https://fleet.example", true},
        {"https host port path", "https://fleet.example:8220/agents/", true},
        {"https upper-case scheme", "HTTPS://Fleet.Example/", true},
        {"https ipv6", "https://[2001:db8::1]:443/", true},
        {"https non-ascii host", "https://b\xC3\xBC" "cher.example/", true},
        {"http localhost", "http://localhost:8080/", true},
        {"http localhost upper-case", "http://LOCALHOST/", true},
        {"http 127.0.0.1", "http://127.0.0.1:9/", true},
        {"http ::1", "http://[::1]:9", true},
        {"http other host", "http://fleet.example/", false},
        {"http other loopback", "http://127.0.0.2/", false},
        {"http localhost trailing dot", "http://localhost./", false},
        {"http loopback-looking user", "http://localhost@fleet.example/", false},
        {"ftp", "ftp://fleet.example/", false},
        {"no scheme", "fleet.example", false},
        {"empty", "", false},
        {"no host", "https:///path", false},
        {"empty brackets", "https://[]/", false},
        {"unclosed bracket", "https://[::1/", false},
        {"credentials", "https://user:pass@fleet.example/", false},
        {"empty port", "https://fleet.example:/", false},
        {"port too large", "https://fleet.example:65536/", false},
        {"port with letters", "https://fleet.example:80a/", false},
        {"space", "https://fleet.example/a b", false},
        {"leading space", " https://fleet.example/", false},
        {"tab", "https://fleet.example/\t", false},
        {"newline", "https://fleet.example/\n", false},
        {"quote", "https://fleet.example/\"", false},
        {"backslash", "https://fleet.example\\x", false},
        {"C1 control", "https://fleet.example/\xC2\x85", false},
        {"no-break space", "https://fleet.example/\xC2\xA0", false},
        {"too long", "https://fleet.example/" + std::string(max_server_url_length, 'a'), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = validate_server_url(c.input);
        EXPECT_EQ(result.has_value(), c.expected);
        if (!result && !c.input.empty()) {
            EXPECT_EQ(result.error().message_chain().find(c.input), std::string::npos);
        }
    }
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
