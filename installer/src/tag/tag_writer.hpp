#pragma once

// The writing side of the tag container, used by the operator's tools: published templates and
// prepared copies. The setup executable itself only reads (tag.hpp).

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "installer_error.hpp"
#include "profile.hpp"

namespace brindlecove {

// The tag buffer of a published template: the magic, then zeros (profile length 0).
std::vector<std::uint8_t> template_tag_buffer();

// The tag buffer of a prepared copy: the magic, the length and compact text of the profile, then
// zeros. The text is what Profile::encode writes, and it must decode again within the limits.
std::expected<std::vector<std::uint8_t>, InstallerError> prepared_tag_buffer(const Profile& profile);

// A published template made from an executable without a tag. For a signed image the DER
// metadata certificate (which carries template_tag_buffer() in its tag extension) joins the
// certificate set of the first Authenticode signature, every enclosing length is re-encoded, and
// the security directory's size follows; the file digest of the signature does not change. An
// unsigned image gets the template tag buffer and the unsigned trailer appended. Either way the
// optional header's CheckSum is written for the new file.
std::expected<std::vector<std::uint8_t>, InstallerError> make_template(
    std::span<const std::uint8_t> image, std::span<const std::uint8_t> metadata_certificate);

// The CheckSum of the image with the bytes from `offset` replaced by `replacement` (a range that
// leaves the CheckSum field alone), derived from the CheckSum stored in the image: the cost grows
// with the replaced range, not with the file. A stored value that cannot be right for the image's
// length is recomputed from the whole file; one that is wrong but plausible stays wrong.
std::uint32_t updated_pe_checksum(std::span<const std::uint8_t> image, std::uint64_t checksum_offset,
                                  std::uint64_t offset, std::span<const std::uint8_t> replacement);

// Whether a tag buffer with a profile in it (the magic and a non-zero length, with zeros after
// the text as the writer leaves them) lies anywhere in the image, carried or not.
bool holds_profile_anywhere(std::span<const std::uint8_t> image);

// The PE image checksum, as the loader and signing tools compute it: 16-bit one's-complement
// style sum of the file with the CheckSum field taken as zero, plus the file length.
std::uint32_t pe_checksum(std::span<const std::uint8_t> image, std::uint64_t checksum_offset);

}  // namespace brindlecove
