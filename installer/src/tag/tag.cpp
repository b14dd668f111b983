#include "tag.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <ranges>
#include <string_view>

#include "byte_cursor.hpp"
#include "der.hpp"
#include "pe_layout.hpp"

namespace brindlecove {

namespace {

using Bytes = std::span<const std::uint8_t>;

// 1.3.6.1.4.1.11129.2.1.999 (the tag extension).
constexpr std::array<std::uint8_t, 11> kTagExtensionOid = {0x2B, 0x06, 0x01, 0x04, 0x01, 0xD6,
                                                            0x79, 0x02, 0x01, 0x87, 0x67};

// 16,384 bytes of buffer and 25 of trailer make 16,409 bytes at the end of an unsigned image.
constexpr std::uint64_t kUnsignedCarrierSize = kTagBufferSize + kUnsignedTrailerSize;

std::unexpected<InstallerError> fail(std::string_view message) {
    return std::unexpected(InstallerError::template_error(message));
}

// Walks the certificate table [start, image end). The first pass checks every entry's length and
// alignment; the visitor only sees entries once the whole table is known to be well formed.
class CertificateTable {
public:
    // Holds a view, not a copy, so the image must outlive the table.
    CertificateTable(Bytes image, std::uint64_t start) : image_(image), start_(start) {}

    // Checks the whole table; true when it holds at least one Authenticode entry.
    std::expected<bool, InstallerError> check() const {
        // The walk goes on after the first Authenticode entry, so a malformed later entry is still
        // reported. It ends only if each padded_end lies beyond its entry's start.
        bool any = false;
        for (std::uint64_t p = start_; p < image_.size();) {
            auto entry = read_certificate_entry(image_, p);
            if (!entry) return std::unexpected(entry.error());
            any = any || entry->authenticode;
            p = entry->padded_end;
        }
        return any;
    }

    // Calls visit(entry) for each Authenticode entry in table order; stops at the first error.
    template <typename Visit>
    std::expected<void, InstallerError> for_each_authenticode(Visit&& visit) const {
        for (std::uint64_t p = start_; p < image_.size();) {
            auto entry = read_certificate_entry(image_, p);
            if (!entry) return std::unexpected(entry.error());
            // Must advance before the continue below; otherwise an entry of another kind would be
            // read again forever.
            p = entry->padded_end;
            if (!entry->authenticode) continue;
            if (auto visited = visit(*entry); !visited) return visited;
        }
        return {};
    }

private:
    Bytes image_;
    std::uint64_t start_;
};

// A range that byte_range() cannot supply counts as unequal, not as an error.
bool value_equals(Bytes image, const DerElement& element, Bytes expected) {
    const auto value = byte_range(image, element.value_start, element.end);
    return value && std::ranges::equal(*value, expected);
}

// A mismatch just means that this is some other extension. Exactly two parts are required, the
// identifier (0x06) and an octet string (0x04), so an extension that also carries the optional
// critical flag has three and is not taken as the tag.
bool is_tag_extension(Bytes image, const DerElement& extension, const std::vector<DerElement>& parts) {
    if (extension.tag != 0x30 || parts.size() != 2) return false;
    const DerElement& oid = parts[0];
    const DerElement& value = parts[1];
    if (oid.tag != 0x06 || !value_equals(image, oid, kTagExtensionOid)) return false;
    if (value.tag != 0x04 || value.value_size() != kTagBufferSize) return false;
    return ByteCursor(image, value.value_start).read_equal(kTagMagic);
}

// The tag buffer inside one certificate, if it carries one. Stops at the first tag extension.
std::expected<std::optional<TagLocation>, InstallerError> tag_in_certificate(Bytes image,
                                                                           const DerElement& certificate) {
    if (certificate.tag != 0x30) return fail("invalid X.509 certificate");
    auto parts = read_children(image, certificate);
    if (!parts) return std::unexpected(parts.error());
    if (parts->empty() || parts->front().tag != 0x30) return fail("invalid X.509 body");

    auto body = read_children(image, parts->front());
    if (!body) return std::unexpected(body.error());
    for (const DerElement& field : *body) {
        // 0xA3 is the explicit [3] field in which X.509 keeps its extensions; it wraps a single
        // SEQUENCE of them, hence the check for exactly one child below.
        if (field.tag != 0xA3) continue;
        auto wrapper = read_children(image, field);
        if (!wrapper) return std::unexpected(wrapper.error());
        if (wrapper->size() != 1 || wrapper->front().tag != 0x30) return fail("invalid X.509 extensions");
        auto extensions = read_children(image, wrapper->front());
        if (!extensions) return std::unexpected(extensions.error());
        for (const DerElement& extension : *extensions) {
            // An extension that cannot be parsed fails the whole search, even if it is unrelated
            // to the tag.
            auto extension_parts = read_children(image, extension);
            if (!extension_parts) return std::unexpected(extension_parts.error());
            if (is_tag_extension(image, extension, *extension_parts)) {
                const DerElement& value = (*extension_parts)[1];
                // Only the octet string's content is returned, without its DER header;
                // is_tag_extension() has already fixed its size at kTagBufferSize.
                return TagLocation{value.value_start, value.end};
            }
        }
    }
    return std::nullopt;
}

std::expected<TagLocation, InstallerError> find_signed_tag(Bytes image, std::uint64_t table_start) {
    const CertificateTable table(image, table_start);
    // Must run before the visiting pass, so that no signature is parsed while a later table entry
    // is still unchecked.
    auto any_signature = table.check();
    if (!any_signature) return std::unexpected(any_signature.error());
    if (!*any_signature) return fail("missing Authenticode signature");

    // Every certificate of every entry is walked, so that a second tag anywhere is noticed.
    std::optional<TagLocation> found;
    auto walked = table.for_each_authenticode([&](const CertificateEntry& entry) -> std::expected<void, InstallerError> {
        auto path = read_signed_data(image, entry);
        if (!path) return std::unexpected(path.error());
        auto certificates = read_children(image, path->certificates);
        if (!certificates) return std::unexpected(certificates.error());
        for (const DerElement& certificate : *certificates) {
            auto tag = tag_in_certificate(image, certificate);
            if (!tag) return std::unexpected(tag.error());
            if (!*tag) continue;
            // found is shared across the entries, so tagged certificates in two different
            // signatures clash just like two in the same one.
            if (found) return fail("ambiguous installer tags");
            found = *tag;
        }
        return {};
    });
    if (!walked) return std::unexpected(walked.error());
    if (!found) return fail("no Brindlecove tag; use a prepared installer template");
    return *found;
}

std::expected<TagLocation, InstallerError> find_unsigned_tag(Bytes image, std::uint64_t directory_end) {
    const std::uint64_t size = image.size();
    // The size is compared first because the unsigned subtraction would wrap on a smaller image.
    // The second test keeps the buffer clear of the headers: in an image of 20,000 bytes it starts
    // at 3,591, so directory_end may be 3,591 at most.
    if (size < kUnsignedCarrierSize || size - kUnsignedCarrierSize < directory_end) {
        return fail("missing unsigned installer tag");
    }
    const std::uint64_t start = size - kUnsignedCarrierSize;
    const std::uint64_t end = start + kTagBufferSize;
    if (!ByteCursor(image, end).read_equal(kUnsignedTrailer) || !ByteCursor(image, start).read_equal(kTagMagic)) {
        return fail("no Brindlecove tag; use a prepared installer template");
    }
    return TagLocation{start, end};
}

}  // namespace

std::expected<TagLocation, InstallerError> find_tag(std::span<const std::uint8_t> image) {
    auto headers = read_pe_headers(image);
    if (!headers) return std::unexpected(headers.error());
    if (headers->table_start == 0) return find_unsigned_tag(image, headers->directory_end);
    return find_signed_tag(image, headers->table_start);
}

std::expected<Profile, InstallerError> read_profile(std::span<const std::uint8_t> image) {
    const auto text = read_profile_text(image);
    if (!text) return std::unexpected(text.error());
    return Profile::decode(*text);
}

std::expected<std::span<const std::uint8_t>, InstallerError> read_profile_text(std::span<const std::uint8_t> image) {
    auto location = find_tag(image);
    if (!location) return std::unexpected(location.error());
    const auto text_start = checked_add(location->start, kTagProfileOffset);
    if (!text_start) return fail("invalid PE offset");
    if (*text_start > image.size()) return fail("truncated PE header");
    ByteCursor cursor(image, location->start + kTagLengthOffset);
    const auto length = cursor.read_u32_le();
    if (!length) return fail("truncated PE header");
    if (*length == 0) return fail("installer is not configured; download it from the enrollment dialog");
    if (*length > kMaxTagProfileSize) return fail("invalid installer profile length");
    const auto text = cursor.read_bytes(*length);
    if (!text) return fail("truncated PE header");
    return *text;
}

// The second decode matters because the written form can be longer: a compact text of 12,280 bytes
// without "mode" gains the 16 bytes of ,"mode":"enroll" and, at 12,296, exceeds kMaxProfileSize.
std::expected<Profile, InstallerError> read_installation_profile(std::span<const std::uint8_t> image) {
    auto read = read_profile(image);
    if (!read) return std::unexpected(read.error());
    auto encoded = Profile::encode(*read);
    if (!encoded) return std::unexpected(encoded.error());
    return Profile::decode(std::string_view(*encoded));
}

std::expected<std::vector<std::uint8_t>, InstallerError> clear_profile(std::span<const std::uint8_t> image) {
    auto location = find_tag(image);
    if (!location) return std::unexpected(location.error());
    std::vector<std::uint8_t> copy(image.begin(), image.end());
    // Filling starts after the 17 magic bytes and covers the other 16,367, length field included.
    // The size and all offsets stay the same, so find_tag() still finds the buffer in the copy.
    const auto first = static_cast<std::ptrdiff_t>(location->start + kTagLengthOffset);
    const auto last = static_cast<std::ptrdiff_t>(location->end);
    std::fill(copy.begin() + first, copy.begin() + last, std::uint8_t{0});
    return copy;
}

}  // namespace brindlecove
