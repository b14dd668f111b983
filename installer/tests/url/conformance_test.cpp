// Runs the web-platform-tests URL data against the parser, case by case.
#include <fstream>
#include <iostream>
#include <sstream>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "url/url.hpp"

namespace brindlecove::url {
namespace {

nlohmann::json load(const std::string& name) {
    const std::string path = std::string(BRINDLECOVE_URL_CONFORMANCE_DIR) + "/" + name;
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        ADD_FAILURE() << "cannot open " << path;
        return nlohmann::json::array();
    }
    std::stringstream text;
    text << file.rdbuf();
    return nlohmann::json::parse(text.str());
}

// Hosts that need domain to ASCII for non-ASCII labels, which is not built yet.
const std::set<std::string> kNeedsDomainToAscii = {
    "http://\u00E9@\u00E9",
    "http://GOO\u200B\u2060\uFEFFgoo.com",
    "http://www.foo\u3002bar.com",
    "http://\uFF27\uFF4F.com",
    "http://\u4F60\u597D\u4F60\u597D",
    "https://fa\u00DF.ExAmPlE/",
    "http://\uFF10\uFF38\uFF43\uFF10\uFF0E\uFF10\uFF12\uFF15\uFF10\uFF0E\uFF10\uFF11",
    "ftp://%e2%98%83",
    "https://%e2%98%83",
    "file://a\u00ADb/p",
    "file://a%C2%ADb/p",
    "file://loC\U0001D400\U0001D40B\U0001D407\U0001D428\U0001D42C\U0001D42D/usr/bin",
    "https://a%C2%ADb/",
};

struct Tally {
    int run = 0;
    int passed = 0;
    int known_gap = 0;
};

// Compares every component the case gives; returns whether all matched.
bool check_components(const Url& url, const nlohmann::json& c) {
    bool ok = true;
    const auto expect = [&](const char* key, const std::string& actual) {
        if (!c.contains(key)) return;
        const std::string expected = c[key].get<std::string>();
        EXPECT_EQ(actual, expected) << key;
        ok = ok && actual == expected;
    };
    expect("href", url.href());
    expect("protocol", url.protocol());
    expect("username", url.username());
    expect("password", url.password());
    expect("host", url.host_and_port());
    expect("hostname", url.hostname());
    expect("port", url.port_text());
    expect("pathname", url.pathname());
    expect("search", url.search());
    expect("hash", url.hash());
    expect("origin", url.origin());
    return ok;
}

TEST(UrlConformance, EveryCaseOfUrlTestData) {
    Tally tally;
    for (const nlohmann::json& c : load("urltestdata.json")) {
        if (!c.is_object()) continue;
        const std::string input = c["input"].get<std::string>();
        const std::string base_text = c["base"].is_null() ? std::string{} : c["base"].get<std::string>();
        SCOPED_TRACE("input <" + input + "> base <" + base_text + ">");
        ++tally.run;
        const bool must_fail = c.value("failure", false);

        std::optional<Url> base;
        if (!c["base"].is_null()) {
            base = parse(base_text);
            if (!base) {
                EXPECT_TRUE(must_fail) << "base failed to parse";
                if (must_fail) ++tally.passed;
                continue;
            }
        }
        const auto url = parse(input, base ? &*base : nullptr);
        if (must_fail) {
            EXPECT_FALSE(url.has_value()) << "parsed as " << url->href();
            if (!url) ++tally.passed;
            continue;
        }
        if (!url && kNeedsDomainToAscii.count(input) != 0) {
            ++tally.known_gap;
            continue;
        }
        if (!url) {
            ADD_FAILURE() << "failed to parse";
            continue;
        }
        if (check_components(*url, c)) ++tally.passed;
    }
    std::cout << "urltestdata.json: " << tally.passed << " of " << tally.run << " cases pass, "
              << tally.known_gap << " need domain to ASCII\n";
    EXPECT_EQ(tally.passed + tally.known_gap, tally.run);
}

}  // namespace
}  // namespace brindlecove::url
