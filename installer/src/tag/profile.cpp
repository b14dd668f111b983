#include "profile.hpp"

#include <algorithm>
#include <array>
#include <bitset>
#include <limits>
#include <optional>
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
constexpr std::size_t kMinTokenSize = 12;
constexpr std::size_t kMaxTokenSize = 4096;

std::unexpected<InstallerError> fail(std::string_view message) {
    return std::unexpected(InstallerError::profile(message));
}

std::optional<EnrollmentMode> enrollment_mode_from_json_name(std::string_view name) {
    if (name == json_name(EnrollmentMode::Enroll)) return EnrollmentMode::Enroll;
    if (name == json_name(EnrollmentMode::Class)) return EnrollmentMode::Class;
    return std::nullopt;
}

// Reads exactly one flat object of the profile's shape and nothing else. Every event that does
// not fit ends the parse; the reader's own error text is never used.
class ProfileReader final : public nlohmann::json_sax<nlohmann::json> {
public:
    [[nodiscard]] std::optional<Profile> result() const {
        if (!complete_) return std::nullopt;
        return profile_;
    }

    bool start_object(std::size_t) override {
        if (depth_ != 0 || complete_) return false;  // nested objects are never part of a profile
        depth_ = 1;
        return true;
    }

    bool key(string_t& name) override {
        if (depth_ != 1 || member_) return false;
        const auto member = member_from_name(name);
        if (!member || seen_.test(*member)) return false;  // unknown or given twice
        seen_.set(*member);
        member_ = member;
        return true;
    }

    bool end_object() override {
        if (depth_ != 1 || member_) return false;
        if (!seen_.test(Format) || !seen_.test(Agent) || !seen_.test(AgentUrl) || !seen_.test(EnrollmentToken)) {
            return false;
        }
        depth_ = 0;
        complete_ = true;
        return true;
    }

    bool number_unsigned(number_unsigned_t value) override {
        if (take_member() != Format || value > std::numeric_limits<std::uint32_t>::max()) return false;
        profile_.format = static_cast<std::uint32_t>(value);
        return true;
    }

    bool string(string_t& value) override {
        const auto member = take_member();
        if (!member) return false;
        switch (*member) {
            case Agent: {
                const auto kind = agent_kind_from_json_name(value);
                if (!kind) return false;
                profile_.agent = *kind;
                return true;
            }
            case Mode: {
                const auto mode = enrollment_mode_from_json_name(value);
                if (!mode) return false;
                profile_.mode = *mode;
                return true;
            }
            case AgentUrl: profile_.agent_url = value; return true;
            case EnrollmentToken: profile_.enrollment_token = value; return true;
            case Format:
            case MemberCount: return false;
        }
        return false;
    }

    // A negative number (-0 included) arrives here, fractions and exponents as floats: none is a
    // format. No member takes null, a boolean, an array or binary data.
    bool number_integer(number_integer_t) override { return false; }
    bool number_float(number_float_t, const string_t&) override { return false; }
    bool null() override { return false; }
    bool boolean(bool) override { return false; }
    bool binary(binary_t&) override { return false; }
    bool start_array(std::size_t) override { return false; }
    bool end_array() override { return false; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    enum Member : std::size_t { Format, Agent, Mode, AgentUrl, EnrollmentToken, MemberCount };

    static std::optional<Member> member_from_name(std::string_view name) {
        static constexpr std::array<std::string_view, MemberCount> kNames = {"format", "agent", "mode", "agent_url",
                                                                             "enrollment_token"};
        for (std::size_t i = 0; i < kNames.size(); ++i) {
            if (kNames[i] == name) return static_cast<Member>(i);
        }
        return std::nullopt;
    }

    // The member whose value arrives now; nullopt for a value outside the object.
    std::optional<Member> take_member() {
        const auto member = member_;
        member_.reset();
        return member;
    }

    Profile profile_;
    std::bitset<MemberCount> seen_;
    std::optional<Member> member_;
    int depth_ = 0;
    bool complete_ = false;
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
    if (text.empty() || (text.size() >= 3 && std::ranges::equal(text.first(3), kByteOrderMark))) {
        return fail(kInvalid);
    }
    // JSON text never holds a raw zero byte, and the reader would take one for the end of input
    // and ignore whatever follows it.
    if (std::ranges::find(text, std::uint8_t{0}) != text.end()) return fail(kInvalid);

    ProfileReader reader;
    const bool parsed = nlohmann::json::sax_parse(text.begin(), text.end(), &reader, nlohmann::json::input_format_t::json,
                                                  /*strict=*/true, /*ignore_comments=*/false);
    const auto profile = reader.result();
    if (!parsed || !profile) return fail(kInvalid);
    if (auto valid = validate(*profile); !valid) return std::unexpected(valid.error());
    return *profile;
}

std::expected<Profile, InstallerError> Profile::decode(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    return decode(std::span<const std::uint8_t>(bytes, text.size()));
}

std::expected<void, InstallerError> Profile::validate(const Profile& profile) {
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
        return fail(kCannotEncode);
    }
}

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
    rest = rest.substr(0, rest.find_first_of("/\\?#"));
    if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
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
    const bool same = written.size() == host.size() &&
                      std::ranges::equal(written, host, [](char a, char b) { return ascii_lower(a) == b; });
    if (same) return std::nullopt;
    return parsed->origin();
}

}  // namespace brindlecove
