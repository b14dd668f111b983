#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "driver.hpp"
#include "fakes.hpp"
#include "fixtures/fixtures.hpp"
#include "proxy.hpp"

namespace brindlecove {
namespace {

using testing::FakeElevation;
using testing::FakeSystem;
using testing::FakeUi;

constexpr const char* kProfile =
    R"({"format":1,"agent":"telegraf","agent_url":"https://brindlecove.example/","enrollment_token":"bce_secret_token_1"})";

TEST(ProxyOption, HostAndPortOnly) {
    struct Case {
        std::string name;
        std::string input;
        std::optional<std::string> expected;  // none: refused
    };
    const std::vector<Case> cases = {
        {"none", "none", ""},
        {"http", "http://proxy.corp.example:3128", "http://proxy.corp.example:3128"},
        {"https", "https://proxy.corp.example:8443", std::nullopt},
        {"trailing slash", "http://proxy.corp.example:3128/", "http://proxy.corp.example:3128"},
        {"default port written out", "http://proxy.corp.example", "http://proxy.corp.example:80"},
        {"host case folded", "HTTP://Proxy.Corp.Example:3128", "http://proxy.corp.example:3128"},
        {"ipv6", "http://[::1]:3128", "http://[::1]:3128"},
        {"user and password", "http://user:secret@proxy.corp.example:3128", std::nullopt},
        {"user only", "http://user@proxy.corp.example:3128", std::nullopt},
        {"path", "http://proxy.corp.example:3128/path", std::nullopt},
        {"query", "http://proxy.corp.example:3128/?a=b", std::nullopt},
        {"empty query", "http://proxy.corp.example:3128?", std::nullopt},
        {"fragment", "http://proxy.corp.example:3128#x", std::nullopt},
        {"socks", "socks5://proxy.corp.example:1080", std::nullopt},
        {"no scheme", "proxy.corp.example:3128", std::nullopt},
        {"empty", "", std::nullopt},
        {"None in capitals", "None", std::nullopt},
        {"not a URL", "http://", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto url = proxy_option_url(c.input);
        if (c.expected) {
            ASSERT_TRUE(url.has_value()) << url.error();
            EXPECT_EQ(*url, *c.expected);
        } else {
            EXPECT_FALSE(url.has_value());
        }
    }
    // The refusals of credentials and of a proxy over TLS say why; the latter gives the form that works.
    EXPECT_NE(proxy_option_url("http://u:p@h:1").error().find("user name or password"), std::string::npos);
    const std::string tls = proxy_option_url("https://proxy.corp.example:8443").error();
    EXPECT_NE(tls.find("TLS"), std::string::npos) << tls;
    EXPECT_NE(tls.find("http://host:port"), std::string::npos) << tls;
    EXPECT_EQ(tls.find('\n'), std::string::npos);
}

TEST(MachineProxy, TheEntryForHttpsElseThePlainOne) {
    struct Case {
        std::string name;
        std::string input;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"plain", "proxy.corp.example:8080", "http://proxy.corp.example:8080"},
        {"plain with scheme", "http://proxy.corp.example:8080", "http://proxy.corp.example:8080"},
        {"per scheme", "http=web.corp.example:80;https=secure.corp.example:8443", "http://secure.corp.example:8443"},
        {"https first", "https=secure.corp.example:8443 plain.corp.example:3128", "http://secure.corp.example:8443"},
        {"plain beside http", "http=web.corp.example:80;plain.corp.example:3128", "http://plain.corp.example:3128"},
        {"http only", "http=web.corp.example:80", std::nullopt},
        {"socks only", "socks=socks.corp.example:1080", std::nullopt},
        {"no port", "proxy.corp.example", "http://proxy.corp.example:80"},
        {"credentials", "user:pw@proxy.corp.example:3128", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto url = machine_proxy_url(c.input);
        ASSERT_TRUE(url.has_value()) << url.error();
        EXPECT_EQ(*url, c.expected);
    }
    // A setting that would need a proxy over TLS is refused by name, whichever entry names it; one
    // that is not chosen changes nothing.
    for (const std::string proxy : {"https://secure.corp.example:8443", "https=https://secure.corp.example:8443",
                                    "plain.corp.example:3128;https=https://secure.corp.example:8443"}) {
        SCOPED_TRACE(proxy);
        const auto url = machine_proxy_url(proxy);
        ASSERT_FALSE(url.has_value());
        EXPECT_NE(url.error().find("https://secure.corp.example:8443"), std::string::npos) << url.error();
        EXPECT_NE(url.error().find("--proxy"), std::string::npos) << url.error();
    }
    const auto unchosen = machine_proxy_url("https://plain.corp.example:8443;https=secure.corp.example:3128");
    ASSERT_TRUE(unchosen.has_value()) << unchosen.error();
    EXPECT_EQ(*unchosen, std::optional<std::string>("http://secure.corp.example:3128"));
    EXPECT_EQ(machine_proxy_bypass("<local>; *.corp.example  intranet;;"),
              (std::vector<std::string>{"<local>", "*.corp.example", "intranet"}));
}

struct SetupRun {
    FakeSystem system;
    FakeElevation elevation;
    FakeUi ui;

    explicit SetupRun(std::vector<std::string> args) {
        system.args.insert(system.args.end(), args.begin(), args.end());
        system.files[*system.path] = fixtures::unsigned_image_with_profile(kProfile);
    }
    std::int32_t go() {
        SetupPlatform platform{system, elevation, ui};
        return run_setup(platform);
    }
    std::string request_text() {
        const nlohmann::json envelope = nlohmann::json::parse(system.spawns.at(0).input);
        return envelope.at("request").dump();
    }
};

TEST(ProxyRequest, OptionElseWinHttpElseNothing) {
    const MachineProxy machine{"http=web.corp.example:80;https=secure.corp.example:8443", "<local>;*.corp.example"};
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::optional<MachineProxy> machine;
        std::string expected;  // the request's proxy member as written, or "" for none
    };
    const std::vector<Case> cases = {
        {"option", {"--proxy", "http://proxy.corp.example:3128"}, machine,
         R"({"source":"option","url":"http://proxy.corp.example:3128"})"},
        {"none", {"--proxy=none"}, machine, R"({"source":"option","url":""})"},
        {"machine", {}, machine,
         R"({"bypass":["<local>","*.corp.example"],"source":"winhttp","url":"http://secure.corp.example:8443"})"},
        {"machine without bypass", {}, MachineProxy{"proxy.corp.example:3128", ""},
         R"({"bypass":[],"source":"winhttp","url":"http://proxy.corp.example:3128"})"},
        {"nothing", {}, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        args.emplace_back("--console");
        SetupRun run(args);
        run.system.winhttp_proxy = c.machine;
        EXPECT_EQ(run.go(), 0);
        const std::string request = run.request_text();
        if (c.expected.empty()) {
            EXPECT_EQ(request.find("proxy"), std::string::npos);
        } else {
            // Members in byte order: the proxy between profile and nothing else.
            EXPECT_NE(request.find(R"("profile":{)"), std::string::npos);
            EXPECT_TRUE(request.ends_with(R"(,"proxy":)" + c.expected + "}")) << request;
        }
    }
}

TEST(ProxyRequest, WinHttpProxyOverTlsFailsBeforeElevation) {
    for (const char* mode : {"--quiet", "--console"}) {
        SCOPED_TRACE(mode);
        SetupRun run({mode});
        run.system.winhttp_proxy = MachineProxy{"https=https://secure.corp.example:8443", ""};
        EXPECT_EQ(run.go(), 1);
        EXPECT_TRUE(run.system.err.starts_with("Setup failed: the machine's WinHTTP proxy https://secure.corp.example:8443 "))
            << run.system.err;
        EXPECT_EQ(std::count(run.system.err.begin(), run.system.err.end(), '\n'), 1);
        EXPECT_TRUE(run.system.spawns.empty());
        EXPECT_EQ(run.elevation.relaunches, 0);
    }
    // The command line's choice wins over the setting, as it does for every other setting.
    SetupRun run({"--console", "--proxy", "none"});
    run.system.winhttp_proxy = MachineProxy{"https://secure.corp.example:8443", ""};
    EXPECT_EQ(run.go(), 0);
}

TEST(ProxyRequest, UnreadableSettingIsNoSetting) {
    SetupRun run({"--console"});
    run.system.winhttp_proxy = std::unexpected(Error("refused"));
    EXPECT_EQ(run.go(), 0);
    EXPECT_EQ(run.request_text().find("proxy"), std::string::npos);
}

TEST(ProxyRequest, MaintenanceRunsCarryNoProxy) {
    SetupRun run({"--console", "--uninstall", "telegraf", "--proxy", "http://proxy.corp.example:3128"});
    run.system.winhttp_proxy = MachineProxy{"proxy.corp.example:3128", ""};
    EXPECT_EQ(run.go(), 0);
    EXPECT_EQ(run.request_text(), R"({"action":"uninstall","agent":"telegraf","purge":false})");
}

TEST(ProxyRequest, RefusedOptionIsACommandLineError) {
    const std::vector<std::string> refused = {"http://user:secret@proxy.corp.example:3128", "http://proxy.corp.example:3128/path",
                                              "socks5://proxy.corp.example:1080", "http://proxy.corp.example:3128/?q",
                                              "https://proxy.corp.example:8443"};
    for (const std::string& value : refused) {
        for (const char* mode : {"--quiet", "--console"}) {
            SCOPED_TRACE(value + " " + mode);
            SetupRun run({mode, "--proxy", value});
            EXPECT_EQ(run.go(), 2);
            EXPECT_NE(run.system.err.find("--proxy"), std::string::npos) << run.system.err;
            EXPECT_TRUE(run.system.spawns.empty());
            EXPECT_TRUE(run.ui.command_line_errors.empty());
            EXPECT_EQ(run.elevation.relaunches, 0);
        }
    }
    // Whatever the refusal, the secret is not repeated back.
    SetupRun run({"--quiet", "--proxy", "http://user:secret@proxy.corp.example:3128"});
    EXPECT_EQ(run.go(), 2);
    EXPECT_EQ(run.system.err.find("secret"), std::string::npos) << run.system.err;
}

}  // namespace
}  // namespace brindlecove
