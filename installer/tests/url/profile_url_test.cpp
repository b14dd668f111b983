// How internationalized agent URLs fare through profile validation.
#include <string>

#include <gtest/gtest.h>

#include "tag/profile.hpp"
#include "tag/server_constants.hpp"

namespace brindlecove {
namespace {

// Expected texts are compared whole with message(), so they change together with the validator's
// wording. This one stands for hosts that fail as URLs; kUrlShape below stands for a URL that
// parses but breaks the listener policy, such as plain HTTP to a host that is not loopback.
constexpr std::string_view kInvalidUrl = "invalid agent listener URL";
constexpr std::string_view kUrlShape =
    "agent listener must be an HTTPS URL without credentials, query or fragment (HTTP is allowed on loopback)";

// The URL goes into the JSON unescaped, so a case may hold raw UTF-8 but no quote, backslash or
// control character. The other fields stay constant, which leaves the URL as the only thing that
// varies.
std::string profile_with_url(const std::string& url) {
    return R"({"format":1,"agent":"telegraf","agent_url":")" + url + R"(","enrollment_token":")" +
           std::string(server::kEnrollmentTokenPrefix) + R"(0123456789abcdef"})";
}

TEST(ProfileAgentUrl, InternationalizedHosts) {
    struct Case {
        const char* name;
        std::string url;
        std::string_view expected;  // empty when the profile is accepted
    };
    // Some literals are split because a hex escape swallows every hex digit after it: "\xBC"
    // directly followed by "cher" would read the c as part of the escape.
    const Case cases[] = {
        {"IDN host over HTTPS", "https://b\xC3\xBC" "cher.example/", ""},
        {"fullwidth localhost is loopback",
         "http://\xEF\xBD\x8C\xEF\xBD\x8F\xEF\xBD\x83\xEF\xBD\x81\xEF\xBD\x8C\xEF\xBD\x88\xEF\xBD\x8F\xEF\xBD\x93"
         "\xEF\xBD\x94:8080/x",
         ""},
        {"fullwidth localhost under another domain is not",
         "http://\xEF\xBD\x8C\xEF\xBD\x8F\xEF\xBD\x83\xEF\xBD\x81\xEF\xBD\x8C\xEF\xBD\x88\xEF\xBD\x8F\xEF\xBD\x93"
         "\xEF\xBD\x94.evil.example/",
         kUrlShape},
        {"fullwidth number sign maps to a forbidden code point", "https://a\xEF\xBC\x83" "b.example/", kInvalidUrl},
        {"fullwidth solidus maps to a forbidden code point", "https://a\xEF\xBC\x8F" "b.example/", kInvalidUrl},
        {"IDN host failing the Bidi rule", "https://\xD9\x8A" "a.example/", kInvalidUrl},
        {"fullwidth loopback address", "http://\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97\xEF\xBC\x8E\xEF\xBC\x90"
                                       "\xEF\xBC\x8E\xEF\xBC\x90\xEF\xBC\x8E\xEF\xBC\x91/",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto decoded = Profile::decode(profile_with_url(c.url));
        if (c.expected.empty()) {
            EXPECT_TRUE(decoded.has_value()) << decoded.error().text();
        } else {
            // ASSERT ends the whole test here, since the next line needs an error to read.
            ASSERT_FALSE(decoded.has_value());
            EXPECT_EQ(decoded.error().message(), c.expected);
        }
    }
}

}  // namespace
}  // namespace brindlecove
