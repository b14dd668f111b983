#include "tag/profile.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tag/server_constants.hpp"

namespace brindlecove {
namespace {

constexpr std::string_view kInvalid = "invalid installer profile";
constexpr std::string_view kUrlShape =
    "agent listener must be an HTTPS URL without credentials, query or fragment (HTTP is allowed on loopback)";
constexpr std::string_view kBadUrl = "invalid agent listener URL";
constexpr std::string_view kBadToken = "invalid enrollment token";

const std::string kUrl = "https://brindlecove.example:8443/agent";
const std::string kToken = "bce_0123456789abcdefABCDEF-_";

// A profile text with the given raw JSON values; an empty value leaves the member out.
std::string profile_json(const std::string& format, const std::string& agent, const std::string& mode,
                         const std::string& url, const std::string& token) {
    std::string out = "{";
    const auto add = [&](std::string_view name, const std::string& value) {
        if (value.empty()) return;
        if (out.size() > 1) out += ",";
        out += "\"" + std::string(name) + "\":" + value;
    };
    add("format", format);
    add("agent", agent);
    add("mode", mode);
    add("agent_url", url);
    add("enrollment_token", token);
    return out + "}";
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

std::string with_url(const std::string& url) { return profile_json("1", "\"telegraf\"", "", quoted(url), quoted(kToken)); }
std::string with_token(const std::string& token) { return profile_json("1", "\"telegraf\"", "", quoted(kUrl), quoted(token)); }

const std::string kValid = profile_json("1", "\"telegraf\"", "\"enroll\"", quoted(kUrl), quoted(kToken));

struct Case {
    std::string name;
    std::string input;
    std::string expected;  // "" for success, else the message
};

void run_decode_cases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = Profile::decode(c.input);
        if (c.expected.empty()) {
            EXPECT_TRUE(result.has_value()) << result.error().text();
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().message(), c.expected);
            EXPECT_EQ(result.error().variant(), InstallerError::Variant::Profile);
            EXPECT_EQ(result.error().text(), c.expected);
        }
    }
}

TEST(ProfileDecode, StrictJson) {
    const std::string members = R"("agent":"telegraf","agent_url":"https://brindlecove.example","enrollment_token":"bce_0123456789ab")";
    const auto with_format = [&](const std::string& format) { return "{\"format\":" + format + "," + members + "}"; };
    const std::vector<Case> cases = {
        {"valid", kValid, ""},
        {"members in another order", R"({"enrollment_token":"bce_0123456789ab","agent_url":"https://brindlecove.example","agent":"telegraf","format":1})", ""},
        {"white space around and inside", " \t\r\n{ \"format\" : 1 ,\n" + members + " }\r\n\t ", ""},
        {"empty text", "", std::string(kInvalid)},
        {"white space only", "  \n", std::string(kInvalid)},
        {"byte-order mark", "\xEF\xBB\xBF" + kValid, std::string(kInvalid)},
        {"array of the five values", R"([1,"telegraf","enroll","https://brindlecove.example","bce_0123456789ab"])", std::string(kInvalid)},
        {"enumeration as a one-member object", R"({"format":1,"agent":{"telegraf":null},"agent_url":"https://brindlecove.example","enrollment_token":"bce_0123456789ab"})", std::string(kInvalid)},
        {"a string", "\"telegraf\"", std::string(kInvalid)},
        {"a number", "1", std::string(kInvalid)},
        {"null", "null", std::string(kInvalid)},
        {"format given twice", R"({"format":1,"format":1,)" + members + "}", std::string(kInvalid)},
        {"agent given twice", R"({"format":1,"agent":"telegraf",)" + members + "}", std::string(kInvalid)},
        {"mode given twice", R"({"format":1,"mode":"enroll","mode":"enroll",)" + members + "}", std::string(kInvalid)},
        {"unknown member", R"({"format":1,"extra":1,)" + members + "}", std::string(kInvalid)},
        {"member name with a capital", R"({"format":1,"Agent":"telegraf","agent_url":"https://brindlecove.example","enrollment_token":"bce_0123456789ab"})", std::string(kInvalid)},
        {"missing format", profile_json("", "\"telegraf\"", "", quoted(kUrl), quoted(kToken)), std::string(kInvalid)},
        {"missing agent", profile_json("1", "", "", quoted(kUrl), quoted(kToken)), std::string(kInvalid)},
        {"missing agent_url", profile_json("1", "\"telegraf\"", "", "", quoted(kToken)), std::string(kInvalid)},
        {"missing enrollment_token", profile_json("1", "\"telegraf\"", "", quoted(kUrl), ""), std::string(kInvalid)},
        {"format as a string", with_format("\"1\""), std::string(kInvalid)},
        {"format 1.0", with_format("1.0"), std::string(kInvalid)},
        {"format 1e0", with_format("1e0"), std::string(kInvalid)},
        {"format 1.5", with_format("1.5"), std::string(kInvalid)},
        {"format -1", with_format("-1"), std::string(kInvalid)},
        {"format -0", with_format("-0"), std::string(kInvalid)},
        {"format null", with_format("null"), std::string(kInvalid)},
        {"format true", with_format("true"), std::string(kInvalid)},
        {"format 2^32", with_format("4294967296"), std::string(kInvalid)},
        {"format beyond 64 bits", with_format("184467440737095516160"), std::string(kInvalid)},
        {"format with a leading zero", with_format("01"), std::string(kInvalid)},
        {"format in an array", with_format("[1]"), std::string(kInvalid)},
        {"format 2^32 - 1", with_format("4294967295"), "unsupported installer profile format"},
        {"format 0", with_format("0"), "unsupported installer profile format"},
        {"agent with a capital", profile_json("1", "\"Telegraf\"", "", quoted(kUrl), quoted(kToken)), std::string(kInvalid)},
        {"agent unknown", profile_json("1", "\"grafana-agent\"", "", quoted(kUrl), quoted(kToken)), std::string(kInvalid)},
        {"agent null", profile_json("1", "null", "", quoted(kUrl), quoted(kToken)), std::string(kInvalid)},
        {"agent a number", profile_json("1", "0", "", quoted(kUrl), quoted(kToken)), std::string(kInvalid)},
        {"mode with a capital", profile_json("1", "\"telegraf\"", "\"Class\"", quoted(kUrl), quoted(kToken)), std::string(kInvalid)},
        {"mode empty", profile_json("1", "\"telegraf\"", "\"\"", quoted(kUrl), quoted(kToken)), std::string(kInvalid)},
        {"mode null", profile_json("1", "\"telegraf\"", "null", quoted(kUrl), quoted(kToken)), std::string(kInvalid)},
        {"agent_url null", profile_json("1", "\"telegraf\"", "", "null", quoted(kToken)), std::string(kInvalid)},
        {"agent_url an object", profile_json("1", "\"telegraf\"", "", "{}", quoted(kToken)), std::string(kInvalid)},
        {"enrollment_token null", profile_json("1", "\"telegraf\"", "", quoted(kUrl), "null"), std::string(kInvalid)},
        {"enrollment_token a number", profile_json("1", "\"telegraf\"", "", quoted(kUrl), "12345678901234"), std::string(kInvalid)},
        {"text after the object", kValid + " x", std::string(kInvalid)},
        {"second object", kValid + "{}", std::string(kInvalid)},
        {"comma after the object", kValid + ",", std::string(kInvalid)},
        {"zero byte after the object", kValid + std::string(1, '\0'), std::string(kInvalid)},
        {"no-break space after the object", kValid + "\xC2\xA0", std::string(kInvalid)},
        {"form feed after the object", kValid + "\f", std::string(kInvalid)},
        {"comment", "/* profile */" + kValid, std::string(kInvalid)},
        {"trailing comma", kValid.substr(0, kValid.size() - 1) + ",}", std::string(kInvalid)},
        {"single quotes", R"({'format':1})", std::string(kInvalid)},
        {"unterminated", kValid.substr(0, kValid.size() - 1), std::string(kInvalid)},
        {"raw tab inside a string", with_url("https://brindlecove.example/\tx"), std::string(kInvalid)},
        {"invalid UTF-8 in a string", with_url("https://brindlecove.example/\xC3\x28"), std::string(kInvalid)},
        {"overlong UTF-8", with_url("https://brindlecove.example/\xC0\xAF"), std::string(kInvalid)},
        {"UTF-8 surrogate", with_url("https://brindlecove.example/\xED\xA0\x80"), std::string(kInvalid)},
        {"truncated UTF-8", with_url("https://brindlecove.example/\xE2\x82"), std::string(kInvalid)},
        {"lone surrogate escape", with_url("https://brindlecove.example/\\ud800"), std::string(kInvalid)},
        {"invalid escape", with_url("https://brindlecove.example/\\x41"), std::string(kInvalid)},
        {"byte 0xFF outside strings", kValid + "\xFF", std::string(kInvalid)},
    };
    run_decode_cases(cases);
}

// What the operators' tools print after the fixed message: the member that the first failing
// rule concerns. The message itself stays the fixed text.
TEST(ProfileFaultDetail, NamesTheMemberTheRefusalConcerns) {
    const std::string members = R"("agent":"telegraf","agent_url":"https://brindlecove.example","enrollment_token":"bce_0123456789ab")";
    const auto with_format = [&](const std::string& format) { return "{\"format\":" + format + "," + members + "}"; };
    struct DetailCase {
        std::string name;
        std::string input;
        std::string message;  // "" when decode takes the text
        std::optional<std::string> detail;
    };
    const std::string invalid(kInvalid);
    const std::vector<DetailCase> cases = {
        {"valid", kValid, "", std::nullopt},
        {"too large", kValid + std::string(kMaxProfileSize, ' '), "installer profile is too large", std::nullopt},
        {"empty text", "", invalid, "no text"},
        {"byte-order mark", "\xEF\xBB\xBF" + kValid, invalid, "a byte-order mark before the text"},
        {"zero byte", kValid + std::string(1, '\0'), invalid, "a zero byte at byte " + std::to_string(kValid.size())},
        {"not JSON", "{\"format\":1,", invalid, "not strict JSON at byte 12"},
        {"text after the object", kValid + " x", invalid, "not strict JSON at byte " + std::to_string(kValid.size() + 1)},
        {"a byte 0xFF inside", kValid.substr(0, 5) + "\xFF" + kValid.substr(5), invalid, "not strict JSON at byte 5"},
        {"an array", R"([1,"telegraf"])", invalid, "not one flat JSON object"},
        {"a string", "\"telegraf\"", invalid, "not one flat JSON object"},
        {"second object", kValid + "{}", invalid, "not strict JSON at byte " + std::to_string(kValid.size())},
        {"unknown member", R"({"format":1,"Agent":"telegraf",)" + members + "}", invalid,
         "a member other than format, agent, mode, agent_url and enrollment_token"},
        {"agent given twice", R"({"format":1,"agent":"telegraf",)" + members + "}", invalid, R"(member "agent" given twice)"},
        {"missing format", profile_json("", "\"telegraf\"", "", quoted(kUrl), quoted(kToken)), invalid, R"(member "format" missing)"},
        {"missing agent_url", profile_json("1", "\"telegraf\"", "", "", quoted(kToken)), invalid, R"(member "agent_url" missing)"},
        {"missing token", profile_json("1", "\"telegraf\"", "", quoted(kUrl), ""), invalid, R"(member "enrollment_token" missing)"},
        {"format 1.0", with_format("1.0"), invalid, R"(member "format": not an integer from 0 to 4294967295)"},
        {"format -1", with_format("-1"), invalid, R"(member "format": not an integer from 0 to 4294967295)"},
        {"format 2^32", with_format("4294967296"), invalid, R"(member "format": not an integer from 0 to 4294967295)"},
        {"format a string", with_format("\"1\""), invalid, R"(member "format": not an integer from 0 to 4294967295)"},
        {"format in an array", with_format("[1]"), invalid, R"(member "format": not an integer from 0 to 4294967295)"},
        {"agent unknown", profile_json("1", "\"Telegraf\"", "", quoted(kUrl), quoted(kToken)), invalid,
         R"(member "agent": not one of telegraf, vector, elastic-agent, brindlecove-agent, alloy)"},
        {"agent as an object", R"({"format":1,"agent":{"telegraf":null},"agent_url":"https://a.example","enrollment_token":"bce_0123456789ab"})",
         invalid, R"(member "agent": not one of telegraf, vector, elastic-agent, brindlecove-agent, alloy)"},
        {"mode null", profile_json("1", "\"telegraf\"", "null", quoted(kUrl), quoted(kToken)), invalid,
         R"(member "mode": not enroll or class)"},
        {"agent_url an object", profile_json("1", "\"telegraf\"", "", "{}", quoted(kToken)), invalid,
         R"(member "agent_url": not a string)"},
        {"token a number", profile_json("1", "\"telegraf\"", "", quoted(kUrl), "12345678901234"), invalid,
         R"(member "enrollment_token": not a string)"},
        {"format 2", with_format("2"), "unsupported installer profile format", R"(member "format")"},
        {"class mode for Vector", profile_json("1", "\"vector\"", "\"class\"", quoted("x"), quoted("y")),
         "class mode is supported only for Telegraf", R"(members "mode" and "agent")"},
        {"URL that does not parse", with_url("brindlecove.example"), std::string(kBadUrl), R"(member "agent_url")"},
        {"plain HTTP", with_url("http://brindlecove.example"), std::string(kUrlShape), R"(member "agent_url")"},
        {"short token", with_token("bce_short"), std::string(kBadToken), R"(member "enrollment_token")"},
    };
    for (const DetailCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(c.input.data()), c.input.size());
        const auto decoded = Profile::decode(bytes);
        EXPECT_EQ(decoded ? "" : std::string(decoded.error().message()), c.message);
        EXPECT_EQ(Profile::fault_detail(bytes), c.detail);
    }
}

TEST(ProfileDecode, SizeLimitComesFirst) {
    std::string at_limit = kValid;
    at_limit.resize(kMaxProfileSize, ' ');
    std::string over_limit = kValid;
    over_limit.resize(kMaxProfileSize + 1, ' ');
    const std::vector<Case> cases = {
        {"12,288 bytes", at_limit, ""},
        {"12,289 bytes of valid JSON", over_limit, "installer profile is too large"},
        {"12,289 bytes of garbage", std::string(kMaxProfileSize + 1, '\xFF'), "installer profile is too large"},
    };
    run_decode_cases(cases);
}

TEST(ProfileDecode, FieldsAndDefaults) {
    const auto decoded = Profile::decode(profile_json("1", "\"elastic-agent\"", "", quoted(kUrl), quoted(kToken)));
    ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
    EXPECT_EQ(decoded->format, 1u);
    EXPECT_EQ(decoded->agent, AgentKind::ElasticAgent);
    EXPECT_EQ(decoded->mode, EnrollmentMode::Enroll);
    EXPECT_EQ(decoded->agent_url, kUrl);
    EXPECT_EQ(decoded->enrollment_token, kToken);

    // Escapes in the text decode to the characters; the URL is kept as written otherwise.
    const auto escaped = Profile::decode(with_url(R"(https:\/\/brindlecove.example\/agent\u00e9)"));
    ASSERT_TRUE(escaped.has_value()) << escaped.error().text();
    EXPECT_EQ(escaped->agent_url, "https://brindlecove.example/agent\xC3\xA9");

    for (AgentKind kind : kAgentKinds) {
        SCOPED_TRACE(std::string(json_name(kind)));
        const auto profile = Profile::decode(profile_json("1", quoted(std::string(json_name(kind))), "", quoted(kUrl), quoted(kToken)));
        ASSERT_TRUE(profile.has_value()) << profile.error().text();
        EXPECT_EQ(profile->agent, kind);
    }
    const auto class_mode = Profile::decode(profile_json("1", "\"telegraf\"", "\"class\"", quoted(kUrl), quoted(kToken)));
    ASSERT_TRUE(class_mode.has_value()) << class_mode.error().text();
    EXPECT_EQ(class_mode->mode, EnrollmentMode::Class);
}

TEST(ProfileValidate, FirstFailingRuleDecides) {
    const std::vector<Case> cases = {
        {"format 2, everything else wrong too",
         profile_json("2", "\"vector\"", "\"class\"", quoted("ftp://x"), quoted("bad")), "unsupported installer profile format"},
        {"class mode with vector, URL and token wrong too",
         profile_json("1", "\"vector\"", "\"class\"", quoted("not a url"), quoted("bad")), "class mode is supported only for Telegraf"},
        {"class mode with alloy", profile_json("1", "\"alloy\"", "\"class\"", quoted(kUrl), quoted(kToken)),
         "class mode is supported only for Telegraf"},
        {"URL unparsable, token wrong too", profile_json("1", "\"vector\"", "", quoted("brindlecove.example"), quoted("bad")),
         std::string(kBadUrl)},
        {"URL shape wrong, token wrong too", profile_json("1", "\"vector\"", "", quoted("http://brindlecove.example"), quoted("bad")),
         std::string(kUrlShape)},
        {"token wrong", profile_json("1", "\"vector\"", "", quoted(kUrl), quoted("bad")), std::string(kBadToken)},
        {"class mode with telegraf", profile_json("1", "\"telegraf\"", "\"class\"", quoted(kUrl), quoted(kToken)), ""},
    };
    run_decode_cases(cases);
}

TEST(ProfileValidate, AgentListenerUrl) {
    const std::vector<Case> cases = {
        {"https host", "https://brindlecove.example", ""},
        {"https with port and path", "https://brindlecove.example:1/a/b/", ""},
        {"https to an address", "https://192.0.2.7:8443", ""},
        {"https to IPv6", "https://[2001:db8::1]/agent", ""},
        {"upper-case scheme and host", "HTTPS://BRINDLECOVE.EXAMPLE/Agent", ""},
        {"non-ASCII in the path", "https://brindlecove.example/b\xC3\xBC" "cher", ""},
        {"http to localhost", "http://localhost", ""},
        {"http to localhost with port and path", "http://localhost:8080/agent", ""},
        {"http to upper-case localhost", "http://LOCALHOST/", ""},
        {"http to 127.0.0.1", "http://127.0.0.1:1/", ""},
        {"http to shortened 127.1", "http://127.1/", ""},
        {"http to hexadecimal loopback", "http://0x7f000001/", ""},
        {"http to [::1]", "http://[::1]:9/", ""},
        {"http to uncompressed ::1", "http://[0:0:0:0:0:0:0:1]/", ""},

        {"http to a public host", "http://brindlecove.example", std::string(kUrlShape)},
        {"http to 127.0.0.2", "http://127.0.0.2/", std::string(kUrlShape)},
        {"http to localhost with a trailing dot", "http://localhost./", std::string(kUrlShape)},
        {"http to [::2]", "http://[::2]/", std::string(kUrlShape)},
        {"ftp", "ftp://brindlecove.example/", std::string(kUrlShape)},
        {"wss", "wss://brindlecove.example/", std::string(kUrlShape)},
        {"file", "file:///C:/agent", std::string(kUrlShape)},
        {"no host", "mailto:agent@brindlecove.example", std::string(kUrlShape)},
        {"user name", "https://agent@brindlecove.example/", std::string(kUrlShape)},
        {"user name and password", "https://agent:secret@brindlecove.example/", std::string(kUrlShape)},
        {"password only", "https://:secret@brindlecove.example/", std::string(kUrlShape)},
        {"query", "https://brindlecove.example/?a=1", std::string(kUrlShape)},
        {"empty query", "https://brindlecove.example/?", std::string(kUrlShape)},
        {"fragment", "https://brindlecove.example/#top", std::string(kUrlShape)},
        {"empty fragment", "https://brindlecove.example/#", std::string(kUrlShape)},
        {"percent sign", "https://brindlecove.example/a%20b", std::string(kUrlShape)},
        {"space in the path", "https://brindlecove.example/a b", std::string(kUrlShape)},
        {"space before", " https://brindlecove.example/", std::string(kUrlShape)},
        {"space after", "https://brindlecove.example/ ", std::string(kUrlShape)},
        {"tab inside", "https://brindle\\tcove.example/", std::string(kUrlShape)},
        {"escaped line feed", "https://brindlecove.example/\\n", std::string(kUrlShape)},
        {"double quote", "https://brindlecove.example/\\\"x", std::string(kUrlShape)},
        {"backslash", "https://brindlecove.example\\\\agent", std::string(kUrlShape)},
        {"DEL", "https://brindlecove.example/\x7F", std::string(kUrlShape)},
        {"C1 control", "https://brindlecove.example/\xC2\x85", std::string(kUrlShape)},
        {"no-break space", "https://brindlecove.example/\xC2\xA0", std::string(kUrlShape)},
        {"line separator", "https://brindlecove.example/\xE2\x80\xA8", std::string(kUrlShape)},
        {"ideographic space", "https://brindlecove.example/\xE3\x80\x80", std::string(kUrlShape)},

        {"host alone", "brindlecove.example", std::string(kBadUrl)},
        {"space in the host", "https://brindle cove.example/", std::string(kBadUrl)},
        {"empty", "", std::string(kBadUrl)},
        {"scheme only", "https://", std::string(kBadUrl)},
        {"port out of range", "https://brindlecove.example:65536/", std::string(kBadUrl)},
        {"unclosed IPv6", "http://[::1/", std::string(kBadUrl)},
    };
    std::vector<Case> profiles;
    for (const Case& c : cases) profiles.push_back({c.name, with_url(c.input), c.expected});
    run_decode_cases(profiles);
}

std::string utf8(char32_t c) {
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

// Invisible characters that reorder or hide text would let the URL shown in the confirmation
// read as another server; every one of them is refused wherever it stands.
TEST(ProfileValidate, AgentListenerUrlWithoutFormatCharacters) {
    struct FormatCase {
        std::string name;
        char32_t character;
    };
    const std::vector<FormatCase> refused = {
        {"soft hyphen", 0x00AD},
        {"Arabic number sign", 0x0600},
        {"Arabic letter mark", 0x061C},
        {"Syriac abbreviation mark", 0x070F},
        {"Mongolian vowel separator", 0x180E},
        {"zero-width space", 0x200B},
        {"zero-width non-joiner", 0x200C},
        {"zero-width joiner", 0x200D},
        {"left-to-right mark", 0x200E},
        {"right-to-left mark", 0x200F},
        {"left-to-right embedding", 0x202A},
        {"pop directional formatting", 0x202C},
        {"right-to-left override", 0x202E},
        {"word joiner", 0x2060},
        {"invisible plus", 0x2064},
        {"left-to-right isolate", 0x2066},
        {"pop directional isolate", 0x2069},
        {"deprecated digit shape control", 0x206F},
        {"byte-order mark inside", 0xFEFF},
        {"interlinear annotation anchor", 0xFFF9},
        {"Kaithi number sign", 0x110BD},
        {"Egyptian hieroglyph format control", 0x13430},
        {"shorthand format control", 0x1BCA0},
        {"musical symbol format control", 0x1D173},
        {"language tag", 0xE0001},
        {"tag character", 0xE0041},
        {"cancel tag", 0xE007F},
    };
    std::vector<Case> cases;
    for (const FormatCase& f : refused) {
        const std::string c = utf8(f.character);
        cases.push_back({f.name + " in the host", with_url("https://fleet" + c + ".example/"), std::string(kBadUrl)});
        cases.push_back({f.name + " in the path", with_url("https://fleet.example/agent" + c), std::string(kBadUrl)});
    }
    // The forgery that reads "https://evil.example/ https://fleet.example" in a message box.
    cases.push_back({"override written as an escape", with_url("https://evil.example/\\u202Eelpmaxe.teelf//:sptth"),
                     std::string(kBadUrl)});
    cases.push_back({"format character first", with_url(utf8(0x2067) + "https://fleet.example/"), std::string(kBadUrl)});
    // Neighbours of the ranges that are not format characters stay allowed.
    for (const char32_t allowed : {char32_t{0x00AE}, char32_t{0x0606}, char32_t{0x2065}, char32_t{0xFFFC},
                                   char32_t{0xE0100}}) {
        cases.push_back({"allowed U+" + std::to_string(static_cast<unsigned>(allowed)),
                         with_url("https://fleet.example/agent" + utf8(allowed)), ""});
    }
    run_decode_cases(cases);
}

TEST(ProfileValidate, EnrollmentToken) {
    const std::string prefix(server::kEnrollmentTokenPrefix);
    const std::vector<Case> cases = {
        {"12 bytes", prefix + "abcdefgh", ""},
        {"4,096 bytes", prefix + std::string(4092, 'a'), ""},
        {"every allowed character", prefix + "azAZ09-_", ""},
        {"11 bytes", prefix + "abcdefg", std::string(kBadToken)},
        {"4,097 bytes", prefix + std::string(4093, 'a'), std::string(kBadToken)},
        {"empty", "", std::string(kBadToken)},
        {"prefix alone", prefix, std::string(kBadToken)},
        {"no prefix", "abcdefghijklmnop", std::string(kBadToken)},
        {"upper-case prefix", "BCE_abcdefghijkl", std::string(kBadToken)},
        {"prefix with a hyphen", "bce-abcdefghijkl", std::string(kBadToken)},
        {"dot", prefix + "abcd.efgh", std::string(kBadToken)},
        {"plus", prefix + "abcd+efgh", std::string(kBadToken)},
        {"equals sign", prefix + "abcdefgh==", std::string(kBadToken)},
        {"space", prefix + "abcd efgh", std::string(kBadToken)},
        {"non-ASCII letter", prefix + "abcd\xC3\xA4" "efgh", std::string(kBadToken)},
    };
    std::vector<Case> profiles;
    for (const Case& c : cases) profiles.push_back({c.name, with_token(c.input), c.expected});
    run_decode_cases(profiles);
}

TEST(ProfileValidate, ChecksRecordsBuiltInCode) {
    Profile profile{1, AgentKind::Vector, EnrollmentMode::Enroll, kUrl, kToken};
    EXPECT_TRUE(Profile::validate(profile).has_value());
    profile.agent_url = "https://brindlecove.example/\xFF";  // not UTF-8: never a clean URL text
    const auto result = Profile::validate(profile);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().message() == kBadUrl || result.error().message() == kUrlShape)
        << result.error().message();
    EXPECT_EQ(result.error().variant(), InstallerError::Variant::Profile);
}

TEST(ProfileEncode, FixedOrderAndModeAlwaysWritten) {
    struct EncodeCase {
        std::string name;
        std::string input;
        std::string expected;
    };
    const std::vector<EncodeCase> cases = {
        {"mode absent becomes enroll",
         R"({"enrollment_token":"bce_0123456789ab","agent_url":"http://localhost:8080","agent":"vector","format":1})",
         R"({"format":1,"agent":"vector","mode":"enroll","agent_url":"http://localhost:8080","enrollment_token":"bce_0123456789ab"})"},
        {"telegraf in class mode, white space dropped",
         " {\n \"mode\" : \"class\", \"format\" : 1, \"agent\" : \"telegraf\", \"agent_url\" : \"https://b.example/x/\", "
         "\"enrollment_token\" : \"bce_0123456789ab\" }\n",
         R"({"format":1,"agent":"telegraf","mode":"class","agent_url":"https://b.example/x/","enrollment_token":"bce_0123456789ab"})"},
        {"escapes undone, slash and non-ASCII written as they are",
         R"({"format":1,"agent":"brindlecove-agent","agent_url":"https:\/\/b.example\/\u00fc","enrollment_token":"bce_0123456789ab"})",
         "{\"format\":1,\"agent\":\"brindlecove-agent\",\"mode\":\"enroll\",\"agent_url\":\"https://b.example/\xC3\xBC\","
         "\"enrollment_token\":\"bce_0123456789ab\"}"},
    };
    for (const EncodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto decoded = Profile::decode(c.input);
        ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
        const auto encoded = Profile::encode(*decoded);
        ASSERT_TRUE(encoded.has_value()) << encoded.error().text();
        EXPECT_EQ(*encoded, c.expected);
        const auto again = Profile::decode(*encoded);
        ASSERT_TRUE(again.has_value()) << again.error().text();
        EXPECT_EQ(*again, *decoded);
    }
}

TEST(ProfileEncode, RoundTripsEveryKindAndMode) {
    for (AgentKind kind : kAgentKinds) {
        for (EnrollmentMode mode : {EnrollmentMode::Enroll, EnrollmentMode::Class}) {
            if (mode == EnrollmentMode::Class && kind != AgentKind::Telegraf) continue;
            SCOPED_TRACE(std::string(json_name(kind)) + " " + std::string(json_name(mode)));
            const Profile profile{1, kind, mode, "http://[::1]:9000/listener", kToken};
            const auto encoded = Profile::encode(profile);
            ASSERT_TRUE(encoded.has_value()) << encoded.error().text();
            const auto decoded = Profile::decode(*encoded);
            ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
            EXPECT_EQ(*decoded, profile);
        }
    }
}

TEST(ProfileEncode, InvalidProfileGivesTheValidationMessage) {
    const std::vector<std::pair<Profile, std::string>> cases = {
        {Profile{2, AgentKind::Telegraf, EnrollmentMode::Enroll, kUrl, kToken}, "unsupported installer profile format"},
        {Profile{1, AgentKind::Alloy, EnrollmentMode::Class, kUrl, kToken}, "class mode is supported only for Telegraf"},
        {Profile{1, AgentKind::Alloy, EnrollmentMode::Enroll, "nope", kToken}, std::string(kBadUrl)},
        {Profile{1, AgentKind::Alloy, EnrollmentMode::Enroll, kUrl + "?", kToken}, std::string(kUrlShape)},
        {Profile{1, AgentKind::Alloy, EnrollmentMode::Enroll, kUrl, "bce_short"}, std::string(kBadToken)},
    };
    for (const auto& [profile, message] : cases) {
        SCOPED_TRACE(message);
        const auto encoded = Profile::encode(profile);
        ASSERT_FALSE(encoded.has_value());
        EXPECT_EQ(encoded.error(), InstallerError::profile(message));
    }
}

TEST(ProfileJsonObject, FiveMembersWithModeAlwaysPresent) {
    const Profile profile{1, AgentKind::ElasticAgent, EnrollmentMode::Enroll, kUrl, kToken};
    const nlohmann::json object = Profile::to_json_object(profile);
    const nlohmann::json expected = {
        {"format", 1}, {"agent", "elastic-agent"}, {"mode", "enroll"}, {"agent_url", kUrl}, {"enrollment_token", kToken}};
    EXPECT_EQ(object, expected);
    EXPECT_TRUE(object.at("format").is_number_unsigned());
    EXPECT_EQ(object.dump(),
              R"({"agent":"elastic-agent","agent_url":"https://brindlecove.example:8443/agent","enrollment_token":"bce_0123456789abcdefABCDEF-_","format":1,"mode":"enroll"})");
}

TEST(AgentKindNames, JsonAndDisplayNames) {
    struct NameCase {
        AgentKind kind;
        std::string json;
        std::string display;
    };
    const std::vector<NameCase> cases = {
        {AgentKind::Telegraf, "telegraf", "Telegraf"},
        {AgentKind::Vector, "vector", "Vector"},
        {AgentKind::ElasticAgent, "elastic-agent", "Elastic Agent"},
        {AgentKind::BrindlecoveAgent, "brindlecove-agent", "Brindlecove Agent"},
        {AgentKind::Alloy, "alloy", "Alloy"},
    };
    ASSERT_EQ(kAgentKinds.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].json);
        EXPECT_EQ(kAgentKinds[i], cases[i].kind);  // declared order
        EXPECT_EQ(json_name(cases[i].kind), cases[i].json);
        EXPECT_EQ(display_name(cases[i].kind), cases[i].display);
        EXPECT_EQ(agent_kind_from_json_name(cases[i].json), cases[i].kind);
        EXPECT_EQ(agent_kind_from_json_name(cases[i].display), std::nullopt);  // no aliases
    }
}

TEST(InstallerErrorText, VariantDecidesThePrefix) {
    EXPECT_EQ(InstallerError::profile("invalid installer profile").text(), "invalid installer profile");
    EXPECT_EQ(InstallerError::template_error("truncated DER").text(), "installer template: truncated DER");
}

}  // namespace
}  // namespace brindlecove
