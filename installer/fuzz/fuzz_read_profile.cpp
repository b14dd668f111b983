// Any bytes as an executable image: nothing crashes or reads outside the image, find_tag,
// read_profile and clear_profile agree, and clearing touches only the tag buffer after its magic.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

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

    if (!location) {
        require(location.error().variant() == InstallerError::Variant::Template);
        require(!profile && profile.error() == location.error());
        require(!cleared && cleared.error() == location.error());
        return 0;
    }

    require(location->end == location->start + kTagBufferSize && location->end <= size);
    require(cleared.has_value() && cleared->size() == size);
    const auto first_cleared = location->start + kTagLengthOffset;
    for (std::size_t i = 0; i < size; ++i) {
        const bool in_range = i >= first_cleared && i < location->end;
        require(in_range ? (*cleared)[i] == 0 : (*cleared)[i] == image[i]);
    }
    const auto reread = read_profile(*cleared);
    require(!reread && reread.error().message() == "installer is not configured; download it from the enrollment dialog");

    if (profile) {
        const auto encoded = Profile::encode(*profile);
        require(encoded.has_value());
        if (encoded->size() <= kMaxProfileSize) require(Profile::decode(*encoded) == *profile);
    }
    return 0;
}
