// Any bytes as profile text: decoding fails with one of the fixed messages (and an account of
// what it concerns) or gives a profile that the plain JSON reader also accepts, that validates,
// and that survives an encode round trip.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "tag/profile.hpp"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

constexpr std::array<std::string_view, 7> kMessages = {
    "installer profile is too large",
    "invalid installer profile",
    "unsupported installer profile format",
    "class mode is supported only for Telegraf",
    "invalid agent listener URL",
    "agent listener must be an HTTPS URL without credentials, query or fragment (HTTP is allowed on loopback)",
    "invalid enrollment token",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace brindlecove;
    const std::span<const std::uint8_t> text(data, size);

    const auto profile = Profile::decode(text);
    // What the operators' tools add: present exactly for a refusal other than the size, and made
    // of fixed words, member names and numbers (short, printable ASCII).
    const auto detail = Profile::fault_detail(text);
    if (!profile) {
        require(profile.error().variant() == InstallerError::Variant::Profile);
        require(std::ranges::find(kMessages, profile.error().message()) != kMessages.end());
        require(detail.has_value() == (profile.error().message() != kMessages[0]));
        if (detail) {
            require(!detail->empty() && detail->size() < 120);
            require(std::ranges::all_of(*detail, [](char c) { return c >= 0x20 && c < 0x7F; }));
        }
        return 0;
    }
    require(!detail);

    require(nlohmann::json::accept(text.begin(), text.end()));
    require(Profile::validate(*profile).has_value());
    const auto encoded = Profile::encode(*profile);
    require(encoded.has_value());
    if (encoded->size() <= kMaxProfileSize) require(Profile::decode(*encoded) == *profile);
    require(Profile::to_json_object(*profile).size() == 5);
    return 0;
}
