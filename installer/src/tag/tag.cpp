#include "tag.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <ranges>
#include <string_view>

#include "byte_cursor.hpp"
#include "der.hpp"

namespace brindlecove {

namespace {

using Bytes = std::span<const std::uint8_t>;

template <std::size_t N>
constexpr std::array<std::uint8_t, N - 1> ascii_with_nul(const char (&text)[N]) {
    // Both markers end in a zero byte, written out in the literal; the implicit terminator is dropped.
    std::array<std::uint8_t, N - 1> out{};
    for (std::size_t i = 0; i + 1 < N; ++i) out[i] = static_cast<std::uint8_t>(text[i]);
    return out;
}

constexpr auto kTagMagic = ascii_with_nul("BrindlecoveSetup\0");
constexpr auto kUnsignedTrailer = ascii_with_nul("BrindlecoveUnsignedSetup\0");
static_assert(kTagMagic.size() == kTagMagicSize);
static_assert(kUnsignedTrailer.size() == kUnsignedTrailerSize);

// 1.2.840.113549.1.7.2 (PKCS#7 signedData) and 1.3.6.1.4.1.11129.2.1.999 (the tag extension).
constexpr std::array<std::uint8_t, 9> kSignedDataOid = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
constexpr std::array<std::uint8_t, 11> kTagExtensionOid = {0x2B, 0x06, 0x01, 0x04, 0x01, 0xD6,
                                                            0x79, 0x02, 0x01, 0x87, 0x67};

constexpr std::uint16_t kPe32Magic = 0x010B;
constexpr std::uint16_t kPe32PlusMagic = 0x020B;
constexpr std::uint16_t kImageFileExecutable = 0x0002;
constexpr std::uint16_t kImageFileDll = 0x2000;
constexpr std::uint16_t kWinCertRevision2 = 0x0200;
constexpr std::uint16_t kWinCertTypePkcsSignedData = 0x0002;
constexpr std::uint64_t kSecurityDirectoryIndex = 4;
constexpr std::uint64_t kUnsignedCarrierSize = kTagBufferSize + kUnsignedTrailerSize;

std::unexpected<InstallerError> fail(std::string_view message) {
    return std::unexpected(InstallerError::template_error(message));
}

// What the PE headers say about the certificate table.
struct Headers {
    std::uint64_t directory_end = 0;  // end of the security directory entry (d + 40)
    std::uint64_t table_start = 0;    // 0 when the image has no certificate table
};

std::expected<Headers, InstallerError> read_headers(Bytes image) {
    const std::uint64_t size = image.size();
    const std::array<std::uint8_t, 2> mz = {'M', 'Z'};
    if (size < 2 || size > kMaxImageSize || !ByteCursor(image).read_equal(mz)) {
        return fail("not a Windows executable");
    }
    if (size < 64) return fail("truncated PE header");

    // Every field read below lies inside the image once the checks before it passed; a read
    // that still fails is reported as a short header rather than trusted.
    bool short_header = false;
    const auto u16_at = [&](std::uint64_t offset) -> std::uint16_t {
        const auto value = u16_le_at(image, offset);
        short_header = short_header || !value;
        return value.value_or(0);
    };
    const auto u32_at = [&](std::uint64_t offset) -> std::uint32_t {
        const auto value = u32_le_at(image, offset);
        short_header = short_header || !value;
        return value.value_or(0);
    };

    const std::uint64_t e = u32_at(60);
    if (e > size - 24) return fail("PE header out of bounds");

    const std::array<std::uint8_t, 4> pe_signature = {'P', 'E', 0, 0};
    const std::uint16_t characteristics = u16_at(e + 22);
    if (short_header) return fail("truncated PE header");
    if (!ByteCursor(image, e).read_equal(pe_signature) || (characteristics & kImageFileExecutable) == 0 ||
        (characteristics & kImageFileDll) != 0) {
        return fail("not an executable PE image");
    }
    if (size < e + 26) return fail("truncated PE header");

    const std::uint16_t magic = u16_at(e + 24);
    const std::uint16_t optional_header_size = u16_at(e + 20);
    if (short_header) return fail("truncated PE header");
    std::uint64_t d = 0;
    if (magic == kPe32Magic) {
        d = e + 120;
    } else if (magic == kPe32PlusMagic) {
        d = e + 136;
    } else {
        return fail("unsupported PE optional header");
    }

    const std::uint64_t directory_end = d + 40;
    if (e + 24 + optional_header_size < directory_end) return fail("missing certificate directory");

    if (d > size) return fail("truncated PE header");
    const std::uint32_t directory_count = u32_at(d - 4);
    if (short_header) return fail("truncated PE header");
    if (directory_count <= kSecurityDirectoryIndex) return fail("missing certificate directory");
    if (directory_end > size) return fail("truncated PE header");

    const std::uint64_t entry = d + kSecurityDirectoryIndex * 8;
    const std::uint32_t offset = u32_at(entry);
    const std::uint32_t length = u32_at(entry + 4);
    if (short_header) return fail("truncated PE header");
    if (offset == 0 && length == 0) return Headers{directory_end, 0};

    const auto table_end = checked_add_u32(offset, length);
    if (!table_end) return fail("invalid PE offset");
    if (offset < directory_end || offset % 8 != 0 || length < 8 || *table_end != size) {
        return fail("certificate table must end the signed executable");
    }
    return Headers{directory_end, offset};
}

// One WIN_CERTIFICATE entry: its certificate bytes [content_start, end).
struct CertificateEntry {
    std::uint64_t content_start = 0;
    std::uint64_t end = 0;
    bool authenticode = false;  // revision 2, PKCS#7 signed data
};

// Walks the certificate table [start, image end). The first pass checks every entry's length and
// alignment; the visitor only sees entries once the whole table is known to be well formed.
class CertificateTable {
public:
    CertificateTable(Bytes image, std::uint64_t start) : image_(image), start_(start) {}

    // Checks the whole table; true when it holds at least one Authenticode entry.
    std::expected<bool, InstallerError> check() const {
        bool any = false;
        for (std::uint64_t p = start_; p < image_.size();) {
            auto entry = read_entry(p);
            if (!entry) return std::unexpected(entry.error());
            any = any || entry->authenticode;
        }
        return any;
    }

    // Calls visit(entry) for each Authenticode entry in table order; stops at the first error.
    template <typename Visit>
    std::expected<void, InstallerError> for_each_authenticode(Visit&& visit) const {
        for (std::uint64_t p = start_; p < image_.size();) {
            auto entry = read_entry(p);
            if (!entry) return std::unexpected(entry.error());
            if (!entry->authenticode) continue;
            if (auto visited = visit(*entry); !visited) return visited;
        }
        return {};
    }

private:
    // Reads the entry at p and moves p past its alignment padding.
    std::expected<CertificateEntry, InstallerError> read_entry(std::uint64_t& p) const {
        const std::uint64_t table_end = image_.size();
        const auto length = u32_le_at(image_, p);
        if (!length) return fail("truncated PE header");
        const auto entry_end = checked_add_u32(p, *length);
        if (!entry_end) return fail("invalid PE offset");
        if (*length < 8 || *entry_end > table_end) return fail("invalid WIN_CERTIFICATE length");

        CertificateEntry entry{p + 8, *entry_end, false};
        const auto revision = u16_le_at(image_, p + 4);
        if (!revision) return fail("truncated PE header");
        if (*revision == kWinCertRevision2) {
            const auto type = u16_le_at(image_, p + 6);
            if (!type) return fail("truncated PE header");
            entry.authenticode = *type == kWinCertTypePkcsSignedData;
        }

        const std::uint64_t aligned = (*entry_end + 7) / 8 * 8;
        ByteCursor padding(image_, *entry_end);
        if (aligned > table_end || !padding.read_zeros(aligned - *entry_end)) {
            return fail("invalid certificate alignment padding");
        }
        p = aligned;
        return entry;
    }

    Bytes image_;
    std::uint64_t start_;
};

bool value_equals(Bytes image, const DerElement& element, Bytes expected) {
    const auto value = byte_range(image, element.value_start, element.end);
    return value && std::ranges::equal(*value, expected);
}

// The certificate set of one entry's PKCS#7 SignedData.
std::expected<DerElement, InstallerError> certificate_set(Bytes image, const CertificateEntry& entry) {
    std::uint64_t position = entry.content_start;
    auto envelope = read_element(image, position, entry.end);
    if (!envelope) return std::unexpected(envelope.error());
    ByteCursor rest(image, envelope->end);
    if (envelope->tag != 0x30 || !rest.read_zeros(entry.end - envelope->end)) {
        return fail("invalid signed-data envelope");
    }

    auto content_info = read_children(image, *envelope);
    if (!content_info) return std::unexpected(content_info.error());
    if (content_info->size() != 2 || (*content_info)[0].tag != 0x06 ||
        !value_equals(image, (*content_info)[0], kSignedDataOid) || (*content_info)[1].tag != 0xA0) {
        return fail("not PKCS#7 signed data");
    }

    auto explicit_content = read_children(image, (*content_info)[1]);
    if (!explicit_content) return std::unexpected(explicit_content.error());
    if (explicit_content->size() != 1 || (*explicit_content)[0].tag != 0x30) {
        return fail("invalid PKCS#7 content");
    }

    auto signed_data = read_children(image, (*explicit_content)[0]);
    if (!signed_data) return std::unexpected(signed_data.error());
    constexpr std::array<std::uint8_t, 4> kLeadingTags = {0x02, 0x31, 0x30, 0xA0};
    if (signed_data->size() <= 4 ||
        !std::ranges::equal(*signed_data | std::views::take(4), kLeadingTags, {}, &DerElement::tag)) {
        return fail("missing PKCS#7 certificates");
    }
    return (*signed_data)[3];
}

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
        if (field.tag != 0xA3) continue;
        auto wrapper = read_children(image, field);
        if (!wrapper) return std::unexpected(wrapper.error());
        if (wrapper->size() != 1 || wrapper->front().tag != 0x30) return fail("invalid X.509 extensions");
        auto extensions = read_children(image, wrapper->front());
        if (!extensions) return std::unexpected(extensions.error());
        for (const DerElement& extension : *extensions) {
            auto extension_parts = read_children(image, extension);
            if (!extension_parts) return std::unexpected(extension_parts.error());
            if (is_tag_extension(image, extension, *extension_parts)) {
                const DerElement& value = (*extension_parts)[1];
                return TagLocation{value.value_start, value.end};
            }
        }
    }
    return std::nullopt;
}

std::expected<TagLocation, InstallerError> find_signed_tag(Bytes image, std::uint64_t table_start) {
    const CertificateTable table(image, table_start);
    auto any_signature = table.check();
    if (!any_signature) return std::unexpected(any_signature.error());
    if (!*any_signature) return fail("missing Authenticode signature");

    // Every certificate of every entry is walked, so that a second tag anywhere is noticed.
    std::optional<TagLocation> found;
    auto walked = table.for_each_authenticode([&](const CertificateEntry& entry) -> std::expected<void, InstallerError> {
        auto set = certificate_set(image, entry);
        if (!set) return std::unexpected(set.error());
        auto certificates = read_children(image, *set);
        if (!certificates) return std::unexpected(certificates.error());
        for (const DerElement& certificate : *certificates) {
            auto tag = tag_in_certificate(image, certificate);
            if (!tag) return std::unexpected(tag.error());
            if (!*tag) continue;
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
    auto headers = read_headers(image);
    if (!headers) return std::unexpected(headers.error());
    if (headers->table_start == 0) return find_unsigned_tag(image, headers->directory_end);
    return find_signed_tag(image, headers->table_start);
}

std::expected<Profile, InstallerError> read_profile(std::span<const std::uint8_t> image) {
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
    return Profile::decode(*text);
}

std::expected<std::vector<std::uint8_t>, InstallerError> clear_profile(std::span<const std::uint8_t> image) {
    auto location = find_tag(image);
    if (!location) return std::unexpected(location.error());
    std::vector<std::uint8_t> copy(image.begin(), image.end());
    const auto first = static_cast<std::ptrdiff_t>(location->start + kTagLengthOffset);
    const auto last = static_cast<std::ptrdiff_t>(location->end);
    std::fill(copy.begin() + first, copy.begin() + last, std::uint8_t{0});
    return copy;
}

}  // namespace brindlecove
