#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text.hpp"

namespace brindlecove {
namespace {

TEST(Utf8, Validity) {
    struct Case {
        std::string name;
        std::string input;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"ASCII", "telegraf", true},
        {"empty", "", true},
        {"two bytes", "\xC3\xA9", true},
        {"three bytes", "\xE2\x82\xAC", true},
        {"four bytes", "\xF0\x9F\x98\x80", true},
        {"largest", "\xF4\x8F\xBF\xBF", true},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false},
        {"overlong", "\xC0\xAF", false},
        {"overlong three", "\xE0\x80\xAF", false},
        {"surrogate", "\xED\xA0\x80", false},
        {"truncated", "\xE2\x82", false},
        {"stray continuation", "\x80", false},
        {"invalid byte", "\xFF", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_valid_utf8(c.input), c.expected);
    }
}

TEST(Wtf8, RoundTripsEveryUtf16Text) {
    const std::vector<std::u16string> texts = {
        u"", u"C:\\Program Files\\Brindlecove\\setup.exe", u"gr\u00FC\u00DF", u"\U0001F600",
        std::u16string(1, char16_t{0xD800}), std::u16string(1, char16_t{0xDC00}),
        std::u16string{char16_t{0xDC00}, char16_t{0xD800}}, std::u16string{u'a', char16_t{0xD83D}, u'b'},
    };
    for (const std::u16string& text : texts) {
        const std::string wtf8 = wtf8_from_utf16(text);
        EXPECT_EQ(utf16_from_wtf8(wtf8), text);
    }
    EXPECT_EQ(wtf8_from_utf16(u"\U0001F600"), "\xF0\x9F\x98\x80");
    EXPECT_EQ(wtf8_from_utf16(std::u16string(1, char16_t{0xD800})), "\xED\xA0\x80");
    EXPECT_FALSE(is_valid_utf8(wtf8_from_utf16(std::u16string(1, char16_t{0xD800}))));
    EXPECT_TRUE(is_valid_utf8(wtf8_from_utf16(u"gr\u00FC\u00DF")));
}

TEST(Wtf8, InvalidBytesBecomeReplacementCharacters) {
    EXPECT_EQ(utf16_from_wtf8("a\xFF" "b"), u"a\uFFFDb");
    EXPECT_EQ(utf16_from_wtf8("\xC3"), u"\uFFFD");
}

TEST(Utf8, InvalidBytesReplaced) {
    struct Case {
        std::string input, expected;
    };
    const std::vector<Case> cases = {
        {"plain", "plain"},
        {"gr\xFC\xDF", "gr\uFFFD\uFFFD"},             // Latin-1 from a console code page
        {"\x82\xA0 \xC3\xA9", "\uFFFD\uFFFD \u00E9"},  // one valid character kept
        {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},       // a surrogate is no character
        {"\xC3", "\uFFFD"},
        {"", ""},
    };
    for (const Case& c : cases) {
        const std::string replaced = utf8_with_replacements(c.input);
        EXPECT_EQ(replaced, c.expected);
        EXPECT_TRUE(is_valid_utf8(replaced));
    }
}

}  // namespace
}  // namespace brindlecove
