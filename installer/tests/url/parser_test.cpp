// Focused tables for the parts of the URL parser, beside the full conformance run.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "url/url.hpp"

namespace brindlecove::url {
namespace {

struct HrefCase {
    const char* name;
    const char* input;
    std::optional<std::string> expected;  // href, or nullopt for failure
};

void expect_hrefs(std::initializer_list<HrefCase> cases, const Url* base = nullptr) {
    for (const HrefCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto url = parse(c.input, base);
        if (!c.expected) {
            EXPECT_FALSE(url.has_value()) << url->href();
            continue;
        }
        ASSERT_TRUE(url.has_value());
        EXPECT_EQ(url->href(), *c.expected);
    }
}

struct HostCase {
    const char* name;
    const char* input;
    std::optional<std::string> expected;  // serialized host, or nullopt for failure
};

void expect_hosts(std::initializer_list<HostCase> cases) {
    for (const HostCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto url = parse(std::string("http://") + c.input + "/");
        if (!c.expected) {
            EXPECT_FALSE(url.has_value()) << url->href();
            continue;
        }
        ASSERT_TRUE(url.has_value());
        ASSERT_TRUE(url->host().has_value());
        EXPECT_EQ(*url->host(), *c.expected);
    }
}

// The hosts that the profile's loopback rule compares against.
TEST(UrlHost, LoopbackForms) {
    expect_hosts({
        {"upper-case name", "LOCALHOST", "localhost"},
        {"mixed case", "LocalHost", "localhost"},
        {"trailing dot stays", "localhost.", "localhost."},
        {"shortened IPv4", "127.1", "127.0.0.1"},
        {"hex first part", "0x7f.0.0.1", "127.0.0.1"},
        {"octal first part", "0177.0.0.1", "127.0.0.1"},
        {"single number", "2130706433", "127.0.0.1"},
        {"IPv4 trailing dot", "127.0.0.1.", "127.0.0.1"},
        {"other loopback address", "127.0.0.2", "127.0.0.2"},
        {"compressed IPv6", "[0:0::1]", "[::1]"},
        {"full IPv6", "[0000:0000:0000:0000:0000:0000:0000:0001]", "[::1]"},
        {"IPv6 upper-case hex", "[::0001]", "[::1]"},
        {"percent-encoded name", "%6coca%6Chost", "localhost"},
    });
}

TEST(UrlHost, Ipv4Forms) {
    expect_hosts({
        {"dotted decimal", "192.168.0.1", "192.168.0.1"},
        {"two parts", "10.1", "10.0.0.1"},
        {"three parts", "10.1.2", "10.1.0.2"},
        {"hex parts", "0xC0.0xA8.0x0.0x1", "192.168.0.1"},
        {"upper-case 0X", "0XC0.0xa8.0.1", "192.168.0.1"},
        {"empty hex is zero", "0x.0x.0x.0x", "0.0.0.0"},
        {"octal", "0300.0250.0.01", "192.168.0.1"},
        {"max single number", "4294967295", "255.255.255.255"},
        {"single number too large", "4294967296", std::nullopt},
        {"part out of range", "256.0.0.1", std::nullopt},
        {"last part fills the rest", "1.65535", "1.0.255.255"},
        {"last part too large", "1.16777216", std::nullopt},
        {"five parts", "1.2.3.4.5", std::nullopt},
        {"bad octal digit", "09.0.0.1", std::nullopt},
        {"ends in a number with letters before", "foo.09", std::nullopt},
        {"hex last label makes it IPv4", "foo.0x1", std::nullopt},
        {"digits not last is a name", "1.2.3.a", "1.2.3.a"},
        {"very long number", "99999999999999999999999", std::nullopt},
        {"x alone is a name", "0x1.x", "0x1.x"},
    });
}

TEST(UrlHost, Ipv6Forms) {
    expect_hosts({
        {"all zero", "[::]", "[::]"},
        {"leading run", "[::1:2]", "[::1:2]"},
        {"trailing run", "[1:2::]", "[1:2::]"},
        {"middle run", "[1:0:0:0:5:0:0:8]", "[1::5:0:0:8]"},
        {"first longest run wins", "[1:0:0:4:0:0:7:8]", "[1::4:0:0:7:8]"},
        {"single zero not compressed", "[1:0:3:4:5:6:7:8]", "[1:0:3:4:5:6:7:8]"},
        {"leading zeros dropped", "[0001:00ab::]", "[1:ab::]"},
        {"upper case lowered", "[ABCD::EF]", "[abcd::ef]"},
        {"embedded IPv4", "[::ffff:192.168.0.1]", "[::ffff:c0a8:1]"},
        {"too many pieces", "[1:2:3:4:5:6:7:8:9]", std::nullopt},
        {"two compressions", "[1::2::3]", std::nullopt},
        {"five hex digits", "[12345::]", std::nullopt},
        {"single leading colon", "[:1::]", std::nullopt},
        {"unclosed", "[::1", std::nullopt},
        {"IPv4 part with leading zero", "[::1.02.3.4]", std::nullopt},
        {"IPv4 part too short", "[::1.2.3]", std::nullopt},
        {"empty brackets", "[]", std::nullopt},
    });
}

TEST(UrlHost, ForbiddenAndOpaque) {
    expect_hrefs({
        {"space in special host", "http://a b/", std::nullopt},
        {"caret in special host", "http://a^b/", std::nullopt},
        {"percent-encoded space in special host", "http://a%20b/", std::nullopt},
        {"percent in special host", "http://a%b/", std::nullopt},
        {"pipe in special host", "http://a|b/", std::nullopt},
        {"empty special host", "http:///", std::nullopt},
        {"opaque host keeps case", "foo://ExAmple/", "foo://ExAmple/"},
        {"opaque host percent-encodes non-ASCII", "foo://\xC3\xA9/", "foo://%C3%A9/"},
        {"opaque host keeps percent", "foo://a%20b/", "foo://a%20b/"},
        {"opaque host rejects space", "foo://a b/", std::nullopt},
        {"opaque host rejects caret", "foo://a^b/", std::nullopt},
        {"opaque host may be empty", "foo:///x", "foo:///x"},
        {"IPv6 in opaque host", "foo://[::1]/", "foo://[::1]/"},
    });
}

TEST(UrlParser, SchemesAndCredentials) {
    expect_hrefs({
        {"scheme lowered", "HTTPS://example.com", "https://example.com/"},
        {"special without slashes", "http:example.com", "http://example.com/"},
        {"backslashes in special", "http:\\\\example.com\\a", "http://example.com/a"},
        {"user and password", "https://user:pa ss@example.com/", "https://user:pa%20ss@example.com/"},
        {"empty password dropped", "https://user:@example.com/", "https://user@example.com/"},
        {"empty credentials dropped", "https://@example.com/", "https://example.com/"},
        {"at sign without host", "https://user@/", std::nullopt},
        {"second at sign is encoded", "https://a@b@example.com/", "https://a%40b@example.com/"},
        {"colon in password encoded", "https://a:b:c@example.com/", "https://a:b%3Ac@example.com/"},
        {"no scheme without base", "example.com", std::nullopt},
        {"opaque path", "mailto:Someone@Example.com", "mailto:Someone@Example.com"},
        {"opaque path keeps inner spaces", "data:text/plain,a b", "data:text/plain,a b"},
        {"opaque path space before query", "sc:a ?q", "sc:a%20?q"},
        {"non-special path only", "foo:/a/../b", "foo:/b"},
        {"non-special empty first segment", "foo:/.//p", "foo:/.//p"},
    });
}

TEST(UrlParser, PortsAndPaths) {
    expect_hrefs({
        {"default port dropped", "https://example.com:443/", "https://example.com/"},
        {"default port with zeros dropped", "http://example.com:0080/", "http://example.com/"},
        {"other port kept", "https://example.com:8443/", "https://example.com:8443/"},
        {"largest port", "https://example.com:65535/", "https://example.com:65535/"},
        {"port too large", "https://example.com:65536/", std::nullopt},
        {"letters in port", "https://example.com:80a/", std::nullopt},
        {"empty port", "https://example.com:/", "https://example.com/"},
        {"dot segments", "https://h/a/./b/../c", "https://h/a/c"},
        {"encoded dot segments", "https://h/a/%2e/b/%2E%2e/c", "https://h/a/c"},
        {"trailing double dot keeps slash", "https://h/a/b/..", "https://h/a/"},
        {"above root", "https://h/../../x", "https://h/x"},
        {"path encode set", "https://h/a b\"<>`{}^?q", "https://h/a%20b%22%3C%3E%60%7B%7D%5E?q"},
        {"file drive letter", "file:///C|/x", "file:///C:/x"},
        {"file localhost host dropped", "file://localhost/x", "file:///x"},
        {"file drive letter survives double dot", "file:///C:/../..", "file:///C:/"},
    });
}

TEST(UrlParser, QueryAndFragment) {
    expect_hrefs({
        {"special query encodes apostrophe", "https://h/?a'b c", "https://h/?a%27b%20c"},
        {"non-special query keeps apostrophe", "foo://h/?a'b", "foo://h/?a'b"},
        {"fragment encode set", "https://h/#a b`<>\"", "https://h/#a%20b%60%3C%3E%22"},
        {"fragment keeps hash", "https://h/#a#b", "https://h/#a#b"},
        {"non-ASCII in query", "https://h/?\xC3\xA9", "https://h/?%C3%A9"},
        {"bare question mark", "https://h/?", "https://h/?"},
        {"bare number sign", "https://h/#", "https://h/#"},
    });
    const auto empty_query = parse("https://h/?");
    ASSERT_TRUE(empty_query.has_value());
    EXPECT_EQ(empty_query->query(), std::optional<std::string>(""));
    EXPECT_EQ(empty_query->fragment(), std::nullopt);
    const auto none = parse("https://h/");
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(none->query(), std::nullopt);
}

TEST(UrlParser, WhitespaceStripping) {
    expect_hrefs({
        {"leading and trailing controls", "\x01 https://h/ \x1F", "https://h/"},
        {"tab and newlines inside", "ht\ttp://h\n/a\rb", "http://h/ab"},
        {"inner space kept and encoded", "https://h/a b", "https://h/a%20b"},
        {"invalid UTF-8 becomes U+FFFD", "https://h/\xFF", "https://h/%EF%BF%BD"},
    });
}

TEST(UrlParser, RelativeToBase) {
    const auto base = parse("https://user:pw@example.com:8080/a/b/c?q#f");
    ASSERT_TRUE(base.has_value());
    expect_hrefs(
        {
            {"sibling", "d", "https://user:pw@example.com:8080/a/b/d"},
            {"parent", "../d", "https://user:pw@example.com:8080/a/d"},
            {"absolute path", "/x", "https://user:pw@example.com:8080/x"},
            {"scheme relative", "//other/x", "https://other/x"},
            {"query only", "?z", "https://user:pw@example.com:8080/a/b/c?z"},
            {"fragment only", "#z", "https://user:pw@example.com:8080/a/b/c?q#z"},
            {"empty", "", "https://user:pw@example.com:8080/a/b/c?q"},
            {"other scheme", "foo:bar", "foo:bar"},
            {"same scheme without slashes", "https:d", "https://user:pw@example.com:8080/a/b/d"},
        },
        &*base);
    const auto opaque = parse("mailto:x@y");
    ASSERT_TRUE(opaque.has_value());
    expect_hrefs({{"fragment on opaque base", "#f", "mailto:x@y#f"}, {"path on opaque base", "z", std::nullopt}},
                 &*opaque);
}

TEST(UrlParser, Components) {
    const auto url = parse("https://u:p@[::1]:8443/a/b?q#f");
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->scheme(), "https");
    EXPECT_EQ(url->username(), "u");
    EXPECT_EQ(url->password(), "p");
    EXPECT_EQ(url->host(), std::optional<std::string>("[::1]"));
    EXPECT_EQ(url->port(), std::optional<std::uint16_t>(8443));
    EXPECT_EQ(url->pathname(), "/a/b");
    EXPECT_EQ(url->query(), std::optional<std::string>("q"));
    EXPECT_EQ(url->fragment(), std::optional<std::string>("f"));
    EXPECT_EQ(url->origin(), "https://[::1]:8443");

    const auto no_host = parse("mailto:x");
    ASSERT_TRUE(no_host.has_value());
    EXPECT_EQ(no_host->host(), std::nullopt);
    EXPECT_TRUE(no_host->has_opaque_path());
}

}  // namespace
}  // namespace brindlecove::url
