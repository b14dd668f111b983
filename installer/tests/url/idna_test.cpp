// Domain to ASCII and its pieces: Punycode, NFC, the UTS #46 rules, the URL-level checks.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "url/idna.hpp"
#include "url/normalization.hpp"
#include "url/punycode.hpp"
#include "url/url.hpp"

namespace brindlecove::url {
namespace {

struct DomainCase {
    const char* name;
    const char* input;                    // UTF-8
    std::optional<std::string> expected;  // nullopt for failure
};

TEST(Punycode, EncodesAndDecodes) {
    struct Case {
        const char* name;
        std::u32string unicode;
        std::string ascii;
    };
    const Case cases[] = {
        {"one non-ASCII letter", U"\u00FC", "tda"},
        {"mixed label", U"b\u00FCcher", "bcher-kva"},
        {"leading hyphen kept", U"-\u2020", "--xhn"},
        {"CJK", U"\u4F60\u597D", "6qq79v"},
        {"RFC 3492 sample (Arabic)", U"\u0644\u064A\u0647\u0645\u0627\u0628\u062A\u0643\u0644\u0645\u0648\u0634\u0639\u0631\u0628\u064A\u061F",
         "egbpdaj6bu4bxfgehfvwxn"},
        {"astral", U"\U0001F600", "e28h"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(detail::punycode_encode(c.unicode), std::optional<std::string>(c.ascii));
        EXPECT_EQ(detail::punycode_decode(c.ascii), std::optional<std::u32string>(c.unicode));
    }
}

TEST(Punycode, RejectsBadInput) {
    const struct {
        const char* name;
        const char* input;
    } cases[] = {
        {"delimiter first", "-abc"},
        {"character that is no digit", "ab!"},
        {"truncated number", "b"},
        {"overflow", "999999999999"},
        {"beyond U+10FFFF", "en32g"},
        {"surrogate", "ib9b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(detail::punycode_decode(c.input), std::nullopt);
    }
    EXPECT_EQ(detail::punycode_decode(""), std::optional<std::u32string>(U""));
}

TEST(Normalization, ComposesToNfc) {
    struct Case {
        const char* name;
        std::u32string input;
        std::u32string expected;
    };
    const Case cases[] = {
        {"combining acute", U"e\u0301", U"\u00E9"},
        {"already composed", U"\u00E9", U"\u00E9"},
        {"marks reordered then composed", U"a\u0323\u0302", U"\u1EAD"},
        {"marks out of order", U"a\u0302\u0323", U"\u1EAD"},
        {"Hangul LV and T", U"\u1100\u1161\u11A8", U"\uAC01"},
        {"Hangul syllable kept", U"\uAC01", U"\uAC01"},
        {"composition exclusion stays decomposed", U"\u0958", U"\u0915\u093C"},
        {"singleton replaced", U"\u212B", U"\u00C5"},
        {"blocked by a starter", U"e\u0062\u0301", U"eb\u0301"},
        {"not-equal sign from parts", U"=\u0338", U"\u2260"},
        {"leading combining mark", U"\u0301e", U"\u0301e"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(detail::to_nfc(c.input), c.expected);
    }
    EXPECT_FALSE(detail::is_nfc(U"e\u0301"));
    EXPECT_TRUE(detail::is_nfc(U"\u00E9"));
}

TEST(DomainToAscii, FastPathAndMapping) {
    const DomainCase cases[] = {
        {"lower-case ASCII unchanged", "example.com", "example.com"},
        {"ASCII lowered", "ExAmPle.COM", "example.com"},
        {"ASCII with a bogus ACE label kept", "XN--A.example", "xn--a.example"},
        {"ASCII with a forbidden code point", "a%b", std::nullopt},
        {"ASCII control", "a\x01" "b", std::nullopt},
        {"umlaut", "b\xC3\xBC" "cher.example", "xn--bcher-kva.example"},
        {"upper-case umlaut", "B\xC3\x9C" "CHER.example", "xn--bcher-kva.example"},
        {"fullwidth letters", "\xEF\xBD\x8C\xEF\xBD\x8F\xEF\xBD\x83\xEF\xBD\x81\xEF\xBD\x8C", "local"},
        {"ideographic full stop separates", "a\xE3\x80\x82" "b\xC3\xBC", "a.xn--b-eha"},
        {"sharp s kept (nontransitional)", "fa\xC3\x9F.de", "xn--fa-hia.de"},
        {"soft hyphen ignored", "a\xC2\xAD" "b", "ab"},
        {"only ignored code points", "\xC2\xAD", std::nullopt},
        {"fullwidth question mark maps to a forbidden one", "a\xEF\xBC\x9F" "b\xC3\xBC", std::nullopt},
        {"disallowed code point", "a\xEF\xBF\xBD", std::nullopt},
        {"valid ACE label beside Unicode", "xn--zca.\xC3\x9F", "xn--zca.xn--zca"},
        {"invalid ACE label beside Unicode", "xn--a.\xC3\x9F", std::nullopt},
        {"ACE label that decodes to ASCII", "xn--abc-.\xC3\xBC", std::nullopt},
        {"non-ASCII ACE label", "xn--te\xC5\xA1la", std::nullopt},
        {"label starting with a combining mark", "\xCC\x81" "a.\xC3\xBC", std::nullopt},
        {"empty labels kept", "a..\xC3\xBC", "a..xn--tda"},
    };
    for (const DomainCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(domain_to_ascii(c.input), c.expected);
    }
}

TEST(DomainToAscii, JoinerAndBidiRules) {
    const DomainCase cases[] = {
        {"ZWJ without virama", "a\xE2\x80\x8D" "b\xC3\xBC", std::nullopt},
        {"ZWNJ without joining context", "a\xE2\x80\x8C" "b\xC3\xBC", std::nullopt},
        {"ZWJ after virama", "\xE0\xB7\x81\xE0\xB7\x8A\xE2\x80\x8D\xE0\xB6\xBB\xE0\xB7\x93", "xn--10cl1a0b660p"},
        {"ZWNJ between joining letters", "\xD9\x86\xD8\xA7\xD9\x85\xD9\x87\xE2\x80\x8C\xD8\xA7\xDB\x8C",
         "xn--mgba3gch31f060k"},
        {"right-to-left label", "\xD7\x90\xD7\x91.com", "xn--4dbc.com"},
        {"right-to-left then left-to-right letter", "\xD9\x8A" "a", std::nullopt},
        {"left-to-right label ending in RTL", "a\xD7\x90", std::nullopt},
        {"Bidi domain makes a digit-first label fail", "1a.\xD7\x90", std::nullopt},
        {"EN and AN mixed in RTL label", "\xD7\x90" "1\xD9\xA1", std::nullopt},
    };
    for (const DomainCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(domain_to_ascii(c.input), c.expected);
    }
}

TEST(DomainToAscii, Uts46ToAsciiAlone) {
    // Without the URL-level checks an empty result and ASCII symbols are fine.
    EXPECT_EQ(uts46_to_ascii(""), std::optional<std::string>(""));
    EXPECT_EQ(uts46_to_ascii("a b"), std::optional<std::string>("a b"));
    // And an invalid ACE label fails even when everything is ASCII.
    EXPECT_EQ(uts46_to_ascii("xn--a"), std::nullopt);
    EXPECT_EQ(unicode_version(), "17.0.0");
}

TEST(DomainToAscii, HostParserBranches) {
    struct Case {
        const char* name;
        const char* input;
        std::optional<std::string> host;
    };
    const Case cases[] = {
        {"fullwidth IPv4 becomes IPv4",
         "http://\xEF\xBC\x90\xEF\xBC\xB8\xEF\xBD\x83\xEF\xBC\x90\xEF\xBC\x8E\xEF\xBC\x90\xEF\xBC\x92\xEF\xBC\x95"
         "\xEF\xBC\x90\xEF\xBC\x8E\xEF\xBC\x90\xEF\xBC\x91/",
         "192.168.0.1"},
        {"fullwidth localhost", "http://\xEF\xBD\x8C\xEF\xBD\x8F\xEF\xBD\x83\xEF\xBD\x81\xEF\xBD\x8C\xEF\xBD\x88"
                                "\xEF\xBD\x8F\xEF\xBD\x93\xEF\xBD\x94:8080/x",
         "localhost"},
        {"percent-encoded UTF-8 host", "https://%C3%BC.example/", "xn--tda.example"},
        {"percent-encoded invalid UTF-8 host", "https://%FF.example/", std::nullopt},
        {"mapped last label ends in a number, so IPv4 (and fails)", "https://a.\xEF\xBC\x91/", std::nullopt},
        {"non-ASCII name ending in a bad number", "https://\xC3\xBC.09/", std::nullopt},
        {"non-special hosts are opaque", "foo://\xC3\xBC/", "%C3%BC"},
        {"file host through IDNA", "file://\xEF\xBD\x8C\xEF\xBD\x8F\xEF\xBD\x83\xEF\xBD\x81\xEF\xBD\x8C\xEF\xBD\x88"
                                   "\xEF\xBD\x8F\xEF\xBD\x93\xEF\xBD\x94/x",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto url = parse(c.input);
        if (!c.host) {
            EXPECT_FALSE(url.has_value()) << url->href();
            continue;
        }
        ASSERT_TRUE(url.has_value());
        EXPECT_EQ(url->host(), c.host);
    }
}

}  // namespace
}  // namespace brindlecove::url
