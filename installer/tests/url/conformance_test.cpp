// Runs the web-platform-tests URL data against the parser, case by case.
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "url/url.hpp"

namespace brindlecove::url {
namespace {

std::optional<unsigned> escaped_unit(const std::string& text, std::size_t at) {
    // The length test comes first, so `at` may lie beyond the end of the text;
    // replace_lone_surrogates relies on this when it looks ahead.
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
    unsigned value = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
        const char c = text[i];
        const int digit = (c >= '0' && c <= '9')   ? c - '0'
                          : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                          : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                   : -1;
        if (digit < 0) return std::nullopt;
        value = value * 16 + static_cast<unsigned>(digit);
    }
    return value;
}

// The data holds lone surrogates (\uD900), which JSON allows but UTF-8 cannot carry.
// A browser turns them into U+FFFD when it converts the string for the URL parser; so do we.
std::string replace_lone_surrogates(const std::string& text) {
    // This works on the raw JSON text because the JSON parser rejects a lone surrogate, so the
    // swap must happen before parsing.
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out.push_back(text[i]);
            continue;
        }
        const auto unit = escaped_unit(text, i);
        if (!unit) {
            // Taking both characters keeps an escaped backslash followed by uD900 from being read
            // as a surrogate escape.
            out.append(text, i, 2);  // any other escape, including an escaped backslash
            ++i;
            continue;
        }
        const bool high = *unit >= 0xD800 && *unit <= 0xDBFF;
        const bool low = *unit >= 0xDC00 && *unit <= 0xDFFF;
        const auto next = escaped_unit(text, i + 6);
        // A high unit directly followed by a low one is a valid pair and is copied whole. The
        // index moves by 11 because the loop adds the twelfth step.
        if (high && next && *next >= 0xDC00 && *next <= 0xDFFF) {
            out.append(text, i, 12);
            i += 11;
        } else if (high || low) {
            out.append("\\uFFFD");
            i += 5;
        } else {
            out.append(text, i, 6);
            i += 5;
        }
    }
    return out;
}

// A file that cannot be opened records a test failure and yields an empty array. The caller's loop
// then runs no cases, and the test still fails although its tally reads 0 of 0.
nlohmann::json load(const std::string& name) {
    const std::string path = std::string(BRINDLECOVE_URL_CONFORMANCE_DIR) + "/" + name;
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        ADD_FAILURE() << "cannot open " << path;
        return nlohmann::json::array();
    }
    std::stringstream text;
    text << file.rdbuf();
    return nlohmann::json::parse(replace_lone_surrogates(text.str()));
}

// Each counted case adds one to run and at most one to passed, so the two are equal only when
// every counted case passed.
struct Tally {
    int run = 0;
    int passed = 0;
};

// Compares every component the case gives; returns whether all matched.
bool check_components(const Url& url, const nlohmann::json& c) {
    bool ok = true;
    const auto expect = [&](const char* key, const std::string& actual) {
        // A component the case does not list is not checked and leaves the result unchanged.
        if (!c.contains(key)) return;
        const std::string expected = c[key].get<std::string>();
        // EXPECT_EQ does not stop the function, so one case can report several mismatches; `ok`
        // carries the verdict to the tally.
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
        // Entries that are not objects, such as strings used as remarks between the cases, are
        // skipped before the count.
        if (!c.is_object()) continue;
        const std::string input = c["input"].get<std::string>();
        const std::string base_text = c["base"].is_null() ? std::string{} : c["base"].get<std::string>();
        SCOPED_TRACE("input <" + input + "> base <" + base_text + ">");
        ++tally.run;
        const bool must_fail = c.value("failure", false);

        std::optional<Url> base;
        // Null, not emptiness, means there is no base: base_text is empty for a null base too and
        // serves the trace message.
        if (!c["base"].is_null()) {
            base = parse(base_text);
            if (!base) {
                // A base that does not parse settles the case, which passes only if failure was
                // expected.
                EXPECT_TRUE(must_fail) << "base failed to parse";
                if (must_fail) ++tally.passed;
                continue;
            }
        }
        const auto url = parse(input, base ? &*base : nullptr);
        if (must_fail) {
            // The streamed message is evaluated only when the expectation fails, that is, when url
            // holds a value, so the dereference is valid.
            EXPECT_FALSE(url.has_value()) << "parsed as " << url->href();
            if (!url) ++tally.passed;
            continue;
        }
        if (!url) {
            ADD_FAILURE() << "failed to parse";
            continue;
        }
        if (check_components(*url, c)) ++tally.passed;
    }
    std::cout << "urltestdata.json: " << tally.passed << " of " << tally.run << " cases pass\n";
    EXPECT_EQ(tally.passed, tally.run);
}

// The detail is empty when ok is true; otherwise it holds the text the tests stream into their
// failure message.
struct HostOutcome {
    bool ok;
    std::string detail;
};

// The web-platform-tests way to reach domain to ASCII: as the host of an https URL.
HostOutcome check_host_case(const std::string& input, const nlohmann::json& output) {
    const auto url = parse("https://" + input + "/x");
    if (output.is_null()) {
        if (!url) return {true, {}};
        return {false, "expected failure, got " + url->href()};
    }
    const std::string expected = output.get<std::string>();
    if (!url) return {false, "expected " + expected + ", got failure"};
    // The fixed /x path shows whether the whole input was taken as the host: an input of a/b would
    // give the path /b/x and fail. Requiring both host forms to equal the expected text also rules
    // out a port.
    const bool ok = url->host_and_port() == expected && url->hostname() == expected && url->pathname() == "/x" &&
                    url->href() == "https://" + expected + "/x";
    return {ok, ok ? std::string{} : "expected " + expected + ", got " + url->href()};
}

TEST(UrlConformance, EveryCaseOfToAscii) {
    Tally tally;
    for (const nlohmann::json& c : load("toascii.json")) {
        if (!c.is_object()) continue;
        const std::string input = c["input"].get<std::string>();
        SCOPED_TRACE("input <" + input + ">");
        ++tally.run;
        const HostOutcome outcome = check_host_case(input, c["output"]);
        EXPECT_TRUE(outcome.ok) << outcome.detail;
        if (outcome.ok) ++tally.passed;
    }
    std::cout << "toascii.json: " << tally.passed << " of " << tally.run << " cases pass\n";
    EXPECT_EQ(tally.passed, tally.run);
}

TEST(UrlConformance, EveryCaseOfIdnaTestV2) {
    Tally tally;
    for (const nlohmann::json& c : load("IdnaTestV2.json")) {
        if (!c.is_object()) continue;
        const std::string input = c["input"].get<std::string>();
        // An empty host cannot be reached through a URL (the focused IDNA tests cover it).
        if (input.empty()) continue;
        SCOPED_TRACE("input <" + input + "> " + c.value("comment", std::string{}));
        // Counting starts after the skips, so the printed total covers only the cases that were
        // really checked.
        ++tally.run;
        const HostOutcome outcome = check_host_case(input, c["output"]);
        EXPECT_TRUE(outcome.ok) << outcome.detail;
        if (outcome.ok) ++tally.passed;
    }
    std::cout << "IdnaTestV2.json: " << tally.passed << " of " << tally.run << " cases pass\n";
    EXPECT_EQ(tally.passed, tally.run);
}

}  // namespace
}  // namespace brindlecove::url
