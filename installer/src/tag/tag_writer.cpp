#include "tag_writer.hpp"

#include <algorithm>
#include <functional>
#include <string_view>

#include "byte_cursor.hpp"
#include "der.hpp"
#include "pe_layout.hpp"
#include "tag.hpp"

namespace brindlecove {

namespace {

using Bytes = std::span<const std::uint8_t>;
using Buffer = std::vector<std::uint8_t>;

std::unexpected<InstallerError> fail(std::string_view message) {
    return std::unexpected(InstallerError::template_error(message));
}

void put_u32_le(Buffer& bytes, std::uint64_t offset, std::uint32_t value) {
    for (std::uint64_t i = 0; i < 4; ++i) bytes.at(offset + i) = static_cast<std::uint8_t>(value >> (8 * i));
}

// Appends the bytes [start, end) of the image; the range has been read from the image before,
// so a range outside it is an internal fault reported as an offset error.
bool append_range(Buffer& out, Bytes image, std::uint64_t start, std::uint64_t end) {
    const auto range = byte_range(image, start, end);
    if (!range) return false;
    out.insert(out.end(), range->begin(), range->end());
    return true;
}

// A tag byte and a minimal definite DER length.
void append_der_header(Buffer& out, std::uint8_t tag, std::uint32_t length) {
    out.push_back(tag);
    if (length < 0x80) {
        out.push_back(static_cast<std::uint8_t>(length));
        return;
    }
    std::size_t count = 1;
    while (count < 4 && (length >> (8 * count)) != 0) ++count;
    out.push_back(static_cast<std::uint8_t>(0x80 | count));
    for (std::size_t i = count; i > 0; --i) out.push_back(static_cast<std::uint8_t>(length >> (8 * (i - 1))));
}

// The parent element again, with one of its children replaced and its own length re-encoded.
std::expected<Buffer, InstallerError> replace_child(Bytes image, const DerElement& parent, const DerElement& child,
                                                    Bytes replacement) {
    const std::uint64_t length = parent.value_size() - (child.end - child.start) + replacement.size();
    if (length > 0xFFFFFFFFu) return fail("invalid PE offset");
    Buffer out;
    out.reserve(static_cast<std::size_t>(length) + 6);
    append_der_header(out, parent.tag, static_cast<std::uint32_t>(length));
    if (!append_range(out, image, parent.value_start, child.start)) return fail("invalid PE offset");
    out.insert(out.end(), replacement.begin(), replacement.end());
    if (!append_range(out, image, child.end, parent.end)) return fail("invalid PE offset");
    return out;
}

// A set element with one more member at its end.
std::expected<Buffer, InstallerError> append_member(Bytes image, const DerElement& set, Bytes member) {
    const std::uint64_t length = set.value_size() + member.size();
    if (length > 0xFFFFFFFFu) return fail("invalid PE offset");
    Buffer out;
    out.reserve(static_cast<std::size_t>(length) + 6);
    append_der_header(out, set.tag, static_cast<std::uint32_t>(length));
    if (!append_range(out, image, set.value_start, set.end)) return fail("invalid PE offset");
    out.insert(out.end(), member.begin(), member.end());
    return out;
}

// Refuses an image that already carries a tag (a template, a prepared copy) or an unsigned
// trailer; other structural faults are returned as the reader reports them.
std::expected<void, InstallerError> check_untagged(Bytes image, const PeHeaders& headers) {
    auto existing = find_tag(image);
    if (existing) return fail("executable already carries an installer tag");
    // A copy that was stamped and then signed carries its profile inside the signed bytes, where
    // no tool can clear it; every copy of such a template would ship that token.
    if (holds_profile_anywhere(image)) return fail("executable already carries an installer profile");
    const std::string_view message = existing.error().message();
    if (message == "ambiguous installer tags") return fail("executable already carries an installer tag");
    const bool no_tag = message == "no Brindlecove tag; use a prepared installer template" ||
                        message == "missing unsigned installer tag";
    if (!no_tag) return std::unexpected(existing.error());
    if (headers.table_start == 0 && image.size() >= kUnsignedTrailerSize &&
        ByteCursor(image, image.size() - kUnsignedTrailerSize).read_equal(kUnsignedTrailer)) {
        return fail("executable already ends with an unsigned installer trailer");
    }
    return {};
}

std::expected<Buffer, InstallerError> signed_template(Bytes image, const PeHeaders& headers, Bytes certificate) {
    // The first Authenticode entry carries the metadata certificate; the whole table is checked
    // on the way, as the reader would.
    std::optional<CertificateEntry> signature;
    for (std::uint64_t p = headers.table_start; p < image.size();) {
        auto entry = read_certificate_entry(image, p);
        if (!entry) return std::unexpected(entry.error());
        if (entry->authenticode && !signature) signature = *entry;
        p = entry->padded_end;
    }
    if (!signature) return fail("missing Authenticode signature");

    auto path = read_signed_data(image, *signature);
    if (!path) return std::unexpected(path.error());
    auto certificates = append_member(image, path->certificates, certificate);
    if (!certificates) return std::unexpected(certificates.error());
    auto signed_data = replace_child(image, path->signed_data, path->certificates, *certificates);
    if (!signed_data) return std::unexpected(signed_data.error());
    auto content = replace_child(image, path->content, path->signed_data, *signed_data);
    if (!content) return std::unexpected(content.error());
    auto envelope = replace_child(image, path->envelope, path->content, *content);
    if (!envelope) return std::unexpected(envelope.error());

    // dwLength covers the zero padding to the next multiple of 8, as signing tools write it.
    const std::uint64_t entry_length = (8 + envelope->size() + 7) / 8 * 8;
    const std::uint64_t old_entry_length = signature->padded_end - signature->start;
    const std::uint64_t new_size = image.size() - old_entry_length + entry_length;
    if (new_size > kMaxImageSize) return fail("template would be larger than an executable may be");

    Buffer out;
    out.reserve(static_cast<std::size_t>(new_size));
    if (!append_range(out, image, 0, signature->start)) return fail("invalid PE offset");
    const std::uint64_t entry_start = out.size();
    out.resize(static_cast<std::size_t>(entry_start + 4), 0);
    put_u32_le(out, entry_start, static_cast<std::uint32_t>(entry_length));
    // wRevision and wCertificateType stay as they were.
    if (!append_range(out, image, signature->start + 4, signature->content_start)) return fail("invalid PE offset");
    out.insert(out.end(), envelope->begin(), envelope->end());
    out.resize(static_cast<std::size_t>(entry_start + entry_length), 0);
    if (!append_range(out, image, signature->padded_end, image.size())) return fail("invalid PE offset");

    put_u32_le(out, headers.security_entry + 4, static_cast<std::uint32_t>(out.size() - headers.table_start));
    return out;
}

}  // namespace

std::vector<std::uint8_t> template_tag_buffer() {
    std::vector<std::uint8_t> buffer(kTagBufferSize, 0);
    std::ranges::copy(kTagMagic, buffer.begin());
    return buffer;
}

std::expected<std::vector<std::uint8_t>, InstallerError> prepared_tag_buffer(const Profile& profile) {
    auto text = Profile::encode(profile);
    if (!text) return std::unexpected(text.error());
    // Encoding can add the "mode" member; what is written must still be a profile the reader takes.
    if (auto again = Profile::decode(*text); !again) return std::unexpected(again.error());
    std::vector<std::uint8_t> buffer = template_tag_buffer();
    put_u32_le(buffer, kTagLengthOffset, static_cast<std::uint32_t>(text->size()));
    std::ranges::copy(*text, buffer.begin() + kTagProfileOffset);
    return buffer;
}

std::expected<std::vector<std::uint8_t>, InstallerError> make_template(
    std::span<const std::uint8_t> image, std::span<const std::uint8_t> metadata_certificate) {
    auto headers = read_pe_headers(image);
    if (!headers) return std::unexpected(headers.error());
    if (auto untagged = check_untagged(image, *headers); !untagged) return std::unexpected(untagged.error());

    Buffer out;
    if (headers->table_start != 0) {
        auto made = signed_template(image, *headers, metadata_certificate);
        if (!made) return std::unexpected(made.error());
        out = std::move(*made);
    } else {
        if (image.size() + kTagBufferSize + kUnsignedTrailerSize > kMaxImageSize) {
            return fail("template would be larger than an executable may be");
        }
        out.reserve(image.size() + kTagBufferSize + kUnsignedTrailerSize);
        out.assign(image.begin(), image.end());
        const Buffer buffer = template_tag_buffer();
        out.insert(out.end(), buffer.begin(), buffer.end());
        out.insert(out.end(), kUnsignedTrailer.begin(), kUnsignedTrailer.end());
    }
    put_u32_le(out, headers->checksum_offset, pe_checksum(out, headers->checksum_offset));

    // The reader must find exactly the new, empty tag buffer; anything else is not a template.
    auto location = find_tag(out);
    auto profile = read_profile(out);
    if (!location || profile ||
        profile.error() != InstallerError::template_error(
                               "installer is not configured; download it from the enrollment dialog")) {
        return fail("metadata certificate does not carry an empty installer tag");
    }
    return out;
}

std::uint32_t pe_checksum(std::span<const std::uint8_t> image, std::uint64_t checksum_offset) {
    // Little-endian 16-bit words with end-around carry; the CheckSum field counts as zero and an
    // odd last byte as a word of its own.
    std::uint64_t sum = 0;
    std::uint64_t offset = 0;
    for (const std::uint8_t byte : image) {
        const bool in_field = offset >= checksum_offset && offset < checksum_offset + 4;
        const std::uint64_t value = in_field ? 0 : byte;
        sum += (offset % 2 == 0) ? value : value << 8;
        if (offset % 2 == 1) sum = (sum & 0xFFFF) + (sum >> 16);
        ++offset;
    }
    sum = (sum & 0xFFFF) + (sum >> 16);
    sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint32_t>(sum + image.size());
}

std::uint32_t updated_pe_checksum(std::span<const std::uint8_t> image, std::uint64_t checksum_offset,
                                  std::uint64_t offset, std::span<const std::uint8_t> replacement) {
    // The folded sum is the sum of the words modulo 0xFFFF, taken in 1..0xFFFF for a file that
    // is not all zeros; so a change of some bytes moves it by the change of their words.
    const std::uint64_t length = image.size();
    std::uint64_t folded = 0;
    if (checksum_offset + 4 <= image.size()) {
        std::uint32_t stored = 0;
        for (std::uint64_t i = 4; i > 0; --i) stored = (stored << 8) | image[checksum_offset + i - 1];
        folded = stored - length;
        if (stored < length || folded == 0 || folded > 0xFFFF) folded = pe_checksum(image, checksum_offset) - length;
    }
    std::int64_t delta = 0;
    for (std::size_t i = 0; i < replacement.size() && offset + i < image.size(); ++i) {
        const int shift = (offset + i) % 2 == 0 ? 0 : 8;
        delta += (static_cast<std::int64_t>(replacement[i]) - image[offset + i]) << shift;
    }
    const std::int64_t moved = (static_cast<std::int64_t>(folded) - 1 + delta) % 0xFFFF;
    const auto result = static_cast<std::uint64_t>((moved + 0xFFFF) % 0xFFFF + 1);
    return static_cast<std::uint32_t>(result + length);
}

bool holds_profile_anywhere(std::span<const std::uint8_t> image) {
    const std::boyer_moore_horspool_searcher magic(kTagMagic.begin(), kTagMagic.end());
    for (auto at = image.begin();;) {
        at = std::search(at, image.end(), magic);
        if (at == image.end()) return false;
        const auto start = static_cast<std::uint64_t>(at - image.begin());
        ++at;
        if (image.size() - start < kTagBufferSize) continue;
        const auto buffer = image.subspan(start, kTagBufferSize);
        const std::uint32_t length = u32_le_at(buffer, kTagLengthOffset).value_or(0);
        if (length == 0 || length > kMaxTagProfileSize) continue;
        const auto rest = buffer.subspan(kTagProfileOffset + length);
        if (std::ranges::all_of(rest, [](std::uint8_t b) { return b == 0; })) return true;
    }
}

}  // namespace brindlecove
