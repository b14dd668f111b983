#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "installer_error.hpp"
#include "profile.hpp"

namespace brindlecove {

inline constexpr std::size_t kTagBufferSize = 16384;
inline constexpr std::size_t kTagMagicSize = 17;          // "BrindlecoveSetup" and a zero byte
inline constexpr std::size_t kTagLengthOffset = 17;       // u32 little-endian profile length
inline constexpr std::size_t kTagProfileOffset = 21;
inline constexpr std::size_t kMaxTagProfileSize = kTagBufferSize - kTagProfileOffset;  // 16,363
inline constexpr std::size_t kUnsignedTrailerSize = 25;   // "BrindlecoveUnsignedSetup" and a zero byte
inline constexpr std::uint64_t kMaxImageSize = 64ull * 1024 * 1024;

namespace detail {
template <std::size_t N>
constexpr std::array<std::uint8_t, N - 1> ascii_with_nul(const char (&text)[N]) {
    // Both markers end in a zero byte, written out in the literal; the implicit terminator is dropped.
    std::array<std::uint8_t, N - 1> out{};
    for (std::size_t i = 0; i + 1 < N; ++i) out[i] = static_cast<std::uint8_t>(text[i]);
    return out;
}
}  // namespace detail

inline constexpr auto kTagMagic = detail::ascii_with_nul("BrindlecoveSetup\0");
inline constexpr auto kUnsignedTrailer = detail::ascii_with_nul("BrindlecoveUnsignedSetup\0");
static_assert(kTagMagic.size() == kTagMagicSize);
static_assert(kUnsignedTrailer.size() == kUnsignedTrailerSize);

// Where the tag buffer lies in an image: [start, end), end == start + kTagBufferSize.
struct TagLocation {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    bool operator==(const TagLocation&) const = default;
};

// Finds the tag buffer: in the certificate set of the Authenticode signature of a signed image,
// or before the trailer at the end of an unsigned one. Reads only the headers, the certificate
// table and the certificates. Errors are of variant Template.
std::expected<TagLocation, InstallerError> find_tag(std::span<const std::uint8_t> image);
// Finds the tag and decodes the profile in it; decoding errors keep the variant Profile.
std::expected<Profile, InstallerError> read_profile(std::span<const std::uint8_t> image);
// The profile's text in the tag buffer, as read_profile() finds it before decoding it (for the
// operators' tools, which explain a refused profile); the same errors for the tag.
std::expected<std::span<const std::uint8_t>, InstallerError> read_profile_text(std::span<const std::uint8_t> image);
// The profile as the setup takes it before an installation: read_profile, then once more through
// Profile::encode and Profile::decode, so that what follows sees the writer's form (its "mode"
// always written) and a profile whose written form would break the limits is refused.
std::expected<Profile, InstallerError> read_installation_profile(std::span<const std::uint8_t> image);
// A copy of the image whose tag buffer is back in the template state (magic kept, rest zero).
std::expected<std::vector<std::uint8_t>, InstallerError> clear_profile(std::span<const std::uint8_t> image);

}  // namespace brindlecove
