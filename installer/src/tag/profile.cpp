#include "profile.hpp"

#include <algorithm>
#include <array>
#include <bitset>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "agent_url.hpp"
#include "server_constants.hpp"
#include "url/url.hpp"

namespace brindlecove {

namespace {

constexpr std::string_view kTooLarge = "installer profile is too large";
constexpr std::string_view kInvalid = "invalid installer profile";
constexpr std::string_view kUnsupportedFormat = "unsupported installer profile format";
constexpr std::string_view kClassOnlyTelegraf = "class mode is supported only for Telegraf";
constexpr std::string_view kInvalidUrl = "invalid agent listener URL";
constexpr std::string_view kUrlShape =
    "agent listener must be an HTTPS URL without credentials, query or fragment (HTTP is allowed on loopback)";
constexpr std::string_view kInvalidToken = "invalid enrollment token";
constexpr std::string_view kCannotEncode = "cannot encode installer profile";

constexpr std::uint32_t kSupportedFormat = 1;
// The size includes the prefix: after the four characters of "bce_" at least eight more must
// follow, so "bce_1234567" (11) is refused and "bce_12345678" (12) passes.
constexpr std::size_t kMinTokenSize = 12;
constexpr std::size_t kMaxTokenSize = 4096;

std::unexpected<InstallerError> fail(std::string_view message) {
    return std::unexpected(InstallerError::profile(message));
}

// Compares with json_name() instead of its own literals, so the reader and the writer cannot drift
// apart in spelling. The match is case-sensitive.
std::optional<EnrollmentMode> enrollment_mode_from_json_name(std::string_view name) {
    if (name == json_name(EnrollmentMode::Enroll)) return EnrollmentMode::Enroll;
    if (name == json_name(EnrollmentMode::Class)) return EnrollmentMode::Class;
    return std::nullopt;
}

// Why the reader stopped, for the operators' tools (decode() never shows it): which member, when
// one is at fault, and what kind of fault.
enum class ReaderFault { None, Syntax, NotOneObject, UnknownMember, Repeated, Missing, WrongValue };

// Reads exactly one flat object of the profile's shape and nothing else. Every event that does
// not fit ends the parse; the reader's own error text is never used.
class ProfileReader final : public nlohmann::json_sax<nlohmann::json> {
public:
    // Stays empty until the closing brace has been accepted, so a parse that broke off midway
    // never hands out a half-filled profile.
    [[nodiscard]] std::optional<Profile> result() const {
        if (!complete_) return std::nullopt;
        return profile_;
    }

    [[nodiscard]] ReaderFault fault() const noexcept { return fault_; }
    // The name of the member at fault, one of the five; empty when none is.
    [[nodiscard]] std::string_view fault_member() const noexcept {
        return fault_member_ ? kNames[*fault_member_] : std::string_view();
    }
    [[nodiscard]] std::size_t fault_position() const noexcept { return fault_position_; }

    bool start_object(std::size_t) override {
        // Nested objects are never part of a profile.
        if (depth_ != 0 || complete_) return refuse_value(ReaderFault::NotOneObject);
        depth_ = 1;
        return true;
    }

    bool key(string_t& name) override {
        if (depth_ != 1 || member_) return refuse(ReaderFault::NotOneObject);
        const auto member = member_from_name(name);
        if (!member) return refuse(ReaderFault::UnknownMember);
        if (seen_.test(*member)) return refuse(ReaderFault::Repeated, *member);
        seen_.set(*member);
        member_ = member;
        return true;
    }

    bool end_object() override {
        if (depth_ != 1 || member_) return refuse(ReaderFault::NotOneObject);
        for (const Member required : {Format, Agent, AgentUrl, EnrollmentToken}) {
            if (!seen_.test(required)) return refuse(ReaderFault::Missing, required);
        }
        depth_ = 0;
        complete_ = true;
        return true;
    }

    bool number_unsigned(number_unsigned_t value) override {
        const auto member = take_member();
        if (member != Format || value > std::numeric_limits<std::uint32_t>::max()) return refuse_value(member);
        profile_.format = static_cast<std::uint32_t>(value);
        return true;
    }

    bool string(string_t& value) override {
        const auto member = take_member();
        if (!member) return refuse(ReaderFault::NotOneObject);
        switch (*member) {
            case Agent: {
                const auto kind = agent_kind_from_json_name(value);
                if (!kind) return refuse_value(member);
                profile_.agent = *kind;
                return true;
            }
            case Mode: {
                const auto mode = enrollment_mode_from_json_name(value);
                if (!mode) return refuse_value(member);
                profile_.mode = *mode;
                return true;
            }
            case AgentUrl: profile_.agent_url = value; return true;
            case EnrollmentToken: profile_.enrollment_token = value; return true;
            case Format:
            case MemberCount: return refuse_value(member);
        }
        return refuse_value(member);
    }

    // A negative number (-0 included) arrives here, fractions and exponents as floats: none is a
    // format. No member takes null, a boolean, an array or binary data.
    bool number_integer(number_integer_t) override { return refuse_value(take_member()); }
    bool number_float(number_float_t, const string_t&) override { return refuse_value(take_member()); }
    bool null() override { return refuse_value(take_member()); }
    bool boolean(bool) override { return refuse_value(take_member()); }
    bool binary(binary_t&) override { return refuse_value(take_member()); }
    bool start_array(std::size_t) override { return refuse_value(ReaderFault::NotOneObject); }
    bool end_array() override { return refuse(ReaderFault::NotOneObject); }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
        fault_position_ = position;
        return refuse(ReaderFault::Syntax);
    }

private:
    enum Member : std::size_t { Format, Agent, Mode, AgentUrl, EnrollmentToken, MemberCount };
    static constexpr std::array<std::string_view, MemberCount> kNames = {"format", "agent", "mode", "agent_url",
                                                                         "enrollment_token"};

    static std::optional<Member> member_from_name(std::string_view name) {
        for (std::size_t i = 0; i < kNames.size(); ++i) {
            if (kNames[i] == name) return static_cast<Member>(i);
        }
        return std::nullopt;
    }

    // The member whose value arrives now; nullopt for a value outside the object.
    std::optional<Member> take_member() {
        // Reading the pending member also clears it, which is what lets key() and end_object()
        // treat a member still set as one without its value.
        const auto member = member_;
        member_.reset();
        return member;
    }

    // Records the first fault and ends the parse.
    bool refuse(ReaderFault fault, std::optional<Member> member = std::nullopt) {
        if (fault_ == ReaderFault::None) {
            fault_ = fault;
            fault_member_ = member;
        }
        return false;
    }
    // A value that does not fit: the member's fault when it is a member's value.
    bool refuse_value(std::optional<Member> member) {
        return member ? refuse(ReaderFault::WrongValue, member) : refuse(ReaderFault::NotOneObject);
    }
    // An object or array: the value of the member being read, if there is one.
    bool refuse_value(ReaderFault outside) {
        const auto member = take_member();
        return member ? refuse(ReaderFault::WrongValue, member) : refuse(outside);
    }

    Profile profile_;
    std::bitset<MemberCount> seen_;
    std::optional<Member> member_;
    int depth_ = 0;
    bool complete_ = false;
    ReaderFault fault_ = ReaderFault::None;
    std::optional<Member> fault_member_;
    std::size_t fault_position_ = 0;
};

std::expected<void, InstallerError> validate_agent_url(std::string_view text) {
    switch (check_agent_url(text)) {
        case AgentUrlCheck::Valid: return {};
        case AgentUrlCheck::Unparsable: return fail(kInvalidUrl);
        case AgentUrlCheck::NotAllowed: return fail(kUrlShape);
    }
    return fail(kInvalidUrl);
}

constexpr bool is_token_character(char c) {
    // Explicit ASCII ranges keep the result independent of the locale. The underscore must stay
    // allowed, because the check also runs over the prefix.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool token_is_valid(std::string_view token) {
    return token.size() >= kMinTokenSize && token.size() <= kMaxTokenSize &&
           token.starts_with(server::kEnrollmentTokenPrefix) && std::ranges::all_of(token, is_token_character);
}

}  // namespace

std::expected<Profile, InstallerError> Profile::decode(std::span<const std::uint8_t> text) {
    if (text.size() > kMaxProfileSize) return fail(kTooLarge);
    // A byte-order mark is not JSON text; the reader would skip one silently.
    constexpr std::array<std::uint8_t, 3> kByteOrderMark = {0xEF, 0xBB, 0xBF};
    // The size test must come before first(3), which requires at least three bytes.
    if (text.empty() || (text.size() >= 3 && std::ranges::equal(text.first(3), kByteOrderMark))) {
        return fail(kInvalid);
    }
    // JSON text never holds a raw zero byte, and the reader would take one for the end of input
    // and ignore whatever follows it.
    if (std::ranges::find(text, std::uint8_t{0}) != text.end()) return fail(kInvalid);

    ProfileReader reader;
    // Strict mode demands that the input ends after the object; without it, text following the
    // closing brace would go unnoticed.
    const bool parsed = nlohmann::json::sax_parse(text.begin(), text.end(), &reader, nlohmann::json::input_format_t::json,
                                                  /*strict=*/true, /*ignore_comments=*/false);
    const auto profile = reader.result();
    if (!parsed || !profile) return fail(kInvalid);
    if (auto valid = validate(*profile); !valid) return std::unexpected(valid.error());
    return *profile;
}

std::optional<std::string> Profile::fault_detail(std::span<const std::uint8_t> text) {
    // The same steps as decode(), in the same order.
    if (text.size() > kMaxProfileSize) return std::nullopt;
    constexpr std::array<std::uint8_t, 3> kByteOrderMark = {0xEF, 0xBB, 0xBF};
    if (text.empty()) return "no text";
    if (text.size() >= 3 && std::ranges::equal(text.first(3), kByteOrderMark)) return "a byte-order mark before the text";
    if (const auto zero = std::ranges::find(text, std::uint8_t{0}); zero != text.end()) {
        return "a zero byte at byte " + std::to_string(zero - text.begin());
    }

    ProfileReader reader;
    const bool parsed = nlohmann::json::sax_parse(text.begin(), text.end(), &reader, nlohmann::json::input_format_t::json,
                                                  /*strict=*/true, /*ignore_comments=*/false);
    const auto profile = reader.result();
    if (!parsed || !profile) {
        const std::string member = "member \"" + std::string(reader.fault_member()) + "\"";
        switch (reader.fault()) {
            case ReaderFault::Syntax:
                // The reader counts the bytes read, the offending one included; the offset is one less.
                return "not strict JSON at byte " + std::to_string(reader.fault_position() - (reader.fault_position() > 0 ? 1 : 0));
            case ReaderFault::NotOneObject: return "not one flat JSON object";
            case ReaderFault::UnknownMember:
                return "a member other than format, agent, mode, agent_url and enrollment_token";
            case ReaderFault::Repeated: return member + " given twice";
            case ReaderFault::Missing: return member + " missing";
            case ReaderFault::WrongValue:
                if (reader.fault_member() == "format") return member + ": not an integer from 0 to 4294967295";
                if (reader.fault_member() == "agent") {
                    return member + ": not one of telegraf, vector, elastic-agent, brindlecove-agent, alloy";
                }
                if (reader.fault_member() == "mode") return member + ": not enroll or class";
                return member + ": not a string";
            case ReaderFault::None: break;
        }
        return std::nullopt;
    }

    // The rules of validate(), in its order.
    if (profile->format != kSupportedFormat) return "member \"format\"";
    if (profile->mode == EnrollmentMode::Class && profile->agent != AgentKind::Telegraf) {
        return "members \"mode\" and \"agent\"";
    }
    if (!validate_agent_url(profile->agent_url)) return "member \"agent_url\"";
    if (!token_is_valid(profile->enrollment_token)) return "member \"enrollment_token\"";
    return std::nullopt;
}

std::expected<Profile, InstallerError> Profile::decode(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    return decode(std::span<const std::uint8_t>(bytes, text.size()));
}

std::expected<void, InstallerError> Profile::validate(const Profile& profile) {
    // The order decides which message a profile with several faults gets. A format 2 text with the
    // known members is reported as unsupported, but one with an unknown member has already failed
    // in the reader as invalid.
    if (profile.format != kSupportedFormat) return fail(kUnsupportedFormat);
    if (profile.mode == EnrollmentMode::Class && profile.agent != AgentKind::Telegraf) return fail(kClassOnlyTelegraf);
    if (auto url_ok = validate_agent_url(profile.agent_url); !url_ok) return url_ok;
    if (!token_is_valid(profile.enrollment_token)) return fail(kInvalidToken);
    return {};
}

std::expected<std::string, InstallerError> Profile::encode(const Profile& profile) {
    if (auto valid = validate(profile); !valid) return std::unexpected(valid.error());
    try {
        // ordered_json keeps the declared member order; dump() writes compact text with the
        // standard escapes and leaves non-ASCII UTF-8 as it is.
        nlohmann::ordered_json object;
        object["format"] = profile.format;
        object["agent"] = json_name(profile.agent);
        object["mode"] = json_name(profile.mode);
        object["agent_url"] = profile.agent_url;
        object["enrollment_token"] = profile.enrollment_token;
        return object.dump();
    } catch (const std::exception&) {
        // dump() throws on invalid UTF-8, which validate() has already ruled out for the URL and
        // the token; this also turns other standard exceptions, such as a failed allocation, into
        // an error value.
        return fail(kCannotEncode);
    }
}

// Unlike encode(), this uses the plain json type, which sorts its keys, so the declared order of
// the members is lost.
nlohmann::json Profile::to_json_object(const Profile& profile) {
    return nlohmann::json{
        {"format", profile.format},
        {"agent", json_name(profile.agent)},
        {"mode", json_name(profile.mode)},
        {"agent_url", profile.agent_url},
        {"enrollment_token", profile.enrollment_token},
    };
}

namespace {

// The host as the text writes it: after the scheme and its slashes, before the path, without
// user information and port.
std::string_view written_host(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return {};
    std::string_view rest = text.substr(colon + 1);
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    // The path has to go before the search for '@', or an '@' in the path would be taken for the
    // end of the user information.
    rest = rest.substr(0, rest.find_first_of("/\\?#"));
    if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    // A bracketed IPv6 host contains colons, so it must be cut at ']' and not at the first colon.
    // Without a closing bracket, npos + 1 wraps to 0 and the result is empty.
    if (rest.starts_with('[')) return rest.substr(0, rest.find(']') + 1);
    return rest.substr(0, rest.find(':'));
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::optional<std::string> server_as_contacted(std::string_view agent_url) {
    const auto parsed = url::parse(agent_url);
    if (!parsed || !parsed->host()) return std::nullopt;
    const std::string& host = *parsed->host();
    const std::string_view written = written_host(agent_url);
    // Only the written side is lowered, so the hosts agree only if the parsed one holds no ASCII
    // capitals. A host that parsing changed to its "xn--" form differs here, and the origin is
    // returned.
    const bool same = written.size() == host.size() &&
                      std::ranges::equal(written, host, [](char a, char b) { return ascii_lower(a) == b; });
    if (same) return std::nullopt;
    return parsed->origin();
}

}  // namespace brindlecove
