#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "agent_kind.hpp"
#include "installer_error.hpp"

namespace brindlecove {

enum class EnrollmentMode { Enroll, Class };

constexpr std::string_view json_name(EnrollmentMode mode) {
    return mode == EnrollmentMode::Class ? "class" : "enroll";
}

inline constexpr std::size_t kMaxProfileSize = 12288;

// The installer profile. A Profile obtained from decode() has always passed validate().
struct Profile {
    std::uint32_t format = 0;
    AgentKind agent = AgentKind::Telegraf;
    EnrollmentMode mode = EnrollmentMode::Enroll;
    std::string agent_url;
    std::string enrollment_token;

    bool operator==(const Profile&) const = default;

    // Size check, strict JSON parse, then validate().
    static std::expected<Profile, InstallerError> decode(std::span<const std::uint8_t> text);
    static std::expected<Profile, InstallerError> decode(std::string_view text);

    static std::expected<void, InstallerError> validate(const Profile& profile);

    // Compact JSON, members in declared order, "mode" always written.
    static std::expected<std::string, InstallerError> encode(const Profile& profile);

    // The five members as a JSON object (written out by the envelope's sorted writer).
    static nlohmann::json to_json_object(const Profile& profile);

    // For the operators' tools, which print it after the fixed message (the setup shows the
    // message alone): what a text that decode() refuses concerns, the member that the failing
    // rule is about or what keeps the text from being a profile object, in fixed words and member
    // names, never with the text's content. nullopt when decode() takes the text or nothing more
    // can be told (a text over the size limit).
    static std::optional<std::string> fault_detail(std::span<const std::uint8_t> text);
};

// The server as the setup will contact it ("https://fleet.xn--exmple-4nf", the URL's origin in
// ASCII), when its host differs from the host as the agent_url writes it other than in ASCII
// letter case: a look-alike or right-to-left host reads like another server, the ASCII form does
// not. nullopt when they agree or the URL does not parse.
std::optional<std::string> server_as_contacted(std::string_view agent_url);

}  // namespace brindlecove
