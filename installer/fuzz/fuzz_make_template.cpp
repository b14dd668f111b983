// Any bytes as the executable an operator turns into a template: nothing crashes or reads outside
// the input; a template that is made carries an empty tag that the reader finds, is refused a
// second time, and takes a stamped profile that reads back whole.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "fixtures/fixtures.hpp"
#include "tag/tag.hpp"
#include "tag/tag_writer.hpp"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace brindlecove;
    static const std::vector<std::uint8_t> metadata = fixtures::metadata_certificate(template_tag_buffer());
    static const auto profile = Profile::decode(fixtures::ascii(fixtures::kProfileText));
    require(profile.has_value());

    const std::span<const std::uint8_t> image(data, size);
    const auto made = make_template(image, metadata);
    if (!made) {
        require(made.error().variant() == InstallerError::Variant::Template);
        return 0;
    }
    // Only an image without a tag becomes a template.
    require(!find_tag(image).has_value());

    const auto location = find_tag(*made);
    require(location.has_value() && location->end <= made->size());
    const auto unconfigured = read_profile(*made);
    require(!unconfigured &&
            unconfigured.error().message() == "installer is not configured; download it from the enrollment dialog");
    const auto again = make_template(*made, metadata);
    require(!again && again.error().message() == "executable already carries an installer tag");

    // Stamping writes the buffer in place; nothing else moves.
    const auto buffer = prepared_tag_buffer(*profile);
    require(buffer.has_value() && buffer->size() == location->end - location->start);
    std::vector<std::uint8_t> stamped = *made;
    std::copy(buffer->begin(), buffer->end(), stamped.begin() + static_cast<std::ptrdiff_t>(location->start));
    const auto read_back = read_profile(stamped);
    require(read_back.has_value() && *read_back == *profile);
    return 0;
}
