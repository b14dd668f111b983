// Any bytes as an executable image: nothing crashes or reads outside the image, find_tag,
// read_profile and clear_profile agree, clearing touches only the tag buffer after its magic, and
// what the Authenticode reader reports lies inside the image.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "tag/authenticode.hpp"
#include "tag/tag.hpp"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace brindlecove;
    const std::span<const std::uint8_t> image(data, size);

    const auto location = find_tag(image);
    const auto profile = read_profile(image);
    const auto cleared = clear_profile(image);

    // The signatures' digests and the ranges they cover lie inside the image, in file order,
    // and a digest has its algorithm's size.
    const auto signatures = read_authenticode_signatures(image);
    const auto ranges = authenticode_hashed_ranges(image);
    if (signatures) {
        for (const AuthenticodeSignature& signature : *signatures) {
            for (const ImageRange& range : {signature.content_info, signature.indirect_data, signature.digest}) {
                require(range.start <= range.end && range.end <= size);
            }
            require(signature.digest.end - signature.digest.start == digest_size(signature.algorithm));
            require(signature.content_info.start <= signature.digest.start && signature.digest.end <= signature.content_info.end);
        }
        require(signatures->empty() || ranges.has_value());
    }
    if (ranges) {
        std::uint64_t previous = 0;
        for (const ImageRange& range : *ranges) {
            require(previous <= range.start && range.start <= range.end && range.end <= size);
            previous = range.end;
        }
    }

    if (!location) {
        require(location.error().variant() == InstallerError::Variant::Template);
        require(!profile && profile.error() == location.error());
        require(!cleared && cleared.error() == location.error());
        return 0;
    }

    require(location->end == location->start + kTagBufferSize && location->end <= size);
    require(cleared.has_value() && cleared->size() == size);
    // Whole-range comparisons (memcmp) rather than a byte loop: the loop's traced compares cost
    // most of each run on images of this size.
    static const std::array<std::uint8_t, kTagBufferSize> zeros{};
    const auto first_cleared = static_cast<std::size_t>(location->start + kTagLengthOffset);
    const auto end = static_cast<std::size_t>(location->end);
    const auto* out = cleared->data();
    require(std::memcmp(out, data, first_cleared) == 0);
    require(std::memcmp(out + first_cleared, zeros.data(), end - first_cleared) == 0);
    require(std::memcmp(out + end, data + end, size - end) == 0);
    const auto reread = read_profile(*cleared);
    require(!reread && reread.error().message() == "installer is not configured; download it from the enrollment dialog");

    if (profile) {
        const auto encoded = Profile::encode(*profile);
        require(encoded.has_value());
        if (encoded->size() <= kMaxProfileSize) require(Profile::decode(*encoded) == *profile);
    }
    return 0;
}
