#include "pe_layout.hpp"

#include <algorithm>
#include <array>
#include <ranges>
#include <string_view>

#include "byte_cursor.hpp"

namespace brindlecove {

namespace {

using Bytes = std::span<const std::uint8_t>;

// 1.2.840.113549.1.7.2 (PKCS#7 signedData).
constexpr std::array<std::uint8_t, 9> kSignedDataOid = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};

constexpr std::uint16_t kImageFileExecutable = 0x0002;
constexpr std::uint16_t kImageFileDll = 0x2000;
constexpr std::uint16_t kWinCertRevision2 = 0x0200;
constexpr std::uint16_t kWinCertTypePkcsSignedData = 0x0002;
constexpr std::uint64_t kSecurityDirectoryIndex = 4;
constexpr std::uint64_t kCheckSumField = 64;  // offset inside the optional header, PE32 and PE32+
// Inclusive: an image of exactly 64 MiB is still accepted.
constexpr std::uint64_t kMaxImage = 64ull * 1024 * 1024;

std::unexpected<InstallerError> fail(std::string_view message) {
    return std::unexpected(InstallerError::template_error(message));
}

// Compares the value bytes only; the caller has to check the tag itself.
bool value_equals(Bytes image, const DerElement& element, Bytes expected) {
    const auto value = byte_range(image, element.value_start, element.end);
    return value && std::ranges::equal(*value, expected);
}

}  // namespace

std::expected<PeHeaders, InstallerError> read_pe_headers(std::span<const std::uint8_t> image) {
    const std::uint64_t size = image.size();
    const std::array<std::uint8_t, 2> mz = {'M', 'Z'};
    if (size < 2 || size > kMaxImage || !ByteCursor(image).read_equal(mz)) {
        return fail("not a Windows executable");
    }
    // Guarantees the four bytes at offset 60 and keeps size - 24 below from wrapping.
    if (size < 64) return fail("truncated PE header");

    // Every field read below lies inside the image once the checks before it passed; a read
    // that still fails is reported as a short header rather than trusted.
    bool short_header = false;
    // A failed read gives 0 and sets a flag that is not cleared again, so several reads can share
    // one check after them.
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

    // Held in 64 bits, so adding small offsets to this 32-bit value cannot wrap.
    const std::uint64_t e = u32_at(60);
    // Leaves room for the 4-byte signature and the 20-byte file header, which covers the reads at
    // e + 20 and e + 22.
    if (e > size - 24) return fail("PE header out of bounds");

    const std::array<std::uint8_t, 4> pe_signature = {'P', 'E', 0, 0};
    const std::uint16_t characteristics = u16_at(e + 22);
    if (short_header) return fail("truncated PE header");
    if (!ByteCursor(image, e).read_equal(pe_signature) || (characteristics & kImageFileExecutable) == 0 ||
        (characteristics & kImageFileDll) != 0) {
        return fail("not an executable PE image");
    }
    // The previous bound ends at e + 24; the magic needs two bytes more.
    if (size < e + 26) return fail("truncated PE header");

    const std::uint16_t magic = u16_at(e + 24);
    const std::uint16_t optional_header_size = u16_at(e + 20);
    if (short_header) return fail("truncated PE header");
    // Start of the data directories: 24 bytes of signature and file header, then 96 bytes of
    // optional header for PE32 or 112 for PE32+.
    std::uint64_t d = 0;
    if (magic == kPe32Magic) {
        d = e + 120;
    } else if (magic == kPe32PlusMagic) {
        d = e + 136;
    } else {
        return fail("unsupported PE optional header");
    }

    // Five entries of 8 bytes, indices 0 to 4, so the range ends with the security entry.
    const std::uint64_t directory_end = d + 40;
    // The declared optional header must reach past the security entry: at least 136 bytes for PE32
    // and 152 for PE32+.
    if (e + 24 + optional_header_size < directory_end) return fail("missing certificate directory");

    if (d > size) return fail("truncated PE header");
    // The number of directories is the 32-bit field just before the first entry. The check above
    // puts all of it inside the image.
    const std::uint32_t directory_count = u32_at(d - 4);
    if (short_header) return fail("truncated PE header");
    if (directory_count <= kSecurityDirectoryIndex) return fail("missing certificate directory");
    if (directory_end > size) return fail("truncated PE header");

    PeHeaders headers;
    headers.checksum_offset = e + 24 + kCheckSumField;
    headers.security_entry = d + kSecurityDirectoryIndex * 8;
    headers.directory_end = directory_end;
    const std::uint32_t offset = u32_at(headers.security_entry);
    const std::uint32_t length = u32_at(headers.security_entry + 4);
    if (short_header) return fail("truncated PE header");
    // An unsigned image: success, with table_start left as it was initialized. If only one of the
    // two is zero, the checks below reject it.
    if (offset == 0 && length == 0) return headers;

    const auto table_end = checked_add_u32(offset, length);
    if (!table_end) return fail("invalid PE offset");
    // The security entry holds a file offset, not a virtual address, so it compares directly with
    // the size: offset 1024 and length 512 need an image of exactly 1536 bytes.
    if (offset < directory_end || offset % 8 != 0 || length < 8 || *table_end != size) {
        return fail("certificate table must end the signed executable");
    }
    headers.table_start = offset;
    return headers;
}

std::expected<CertificateEntry, InstallerError> read_certificate_entry(std::span<const std::uint8_t> image,
                                                                      std::uint64_t p) {
    const std::uint64_t table_end = image.size();
    const auto length = u32_le_at(image, p);
    if (!length) return fail("truncated PE header");
    const auto entry_end = checked_add_u32(p, *length);
    if (!entry_end) return fail("invalid PE offset");
    // The length counts the 8-byte entry header too, so a smaller value would put the end before
    // the content.
    if (*length < 8 || *entry_end > table_end) return fail("invalid WIN_CERTIFICATE length");

    CertificateEntry entry{p, p + 8, *entry_end, 0, false};
    const auto revision = u16_le_at(image, p + 4);
    if (!revision) return fail("truncated PE header");
    // An entry of another revision is not an error; it is returned with authenticode false, so a
    // caller can step over it.
    if (*revision == kWinCertRevision2) {
        const auto type = u16_le_at(image, p + 6);
        if (!type) return fail("truncated PE header");
        entry.authenticode = *type == kWinCertTypePkcsSignedData;
    }

    // Rounds up to a multiple of 8: an end of 1021 gives 1024, and 1024 stays, leaving no padding
    // to check.
    entry.padded_end = (*entry_end + 7) / 8 * 8;
    ByteCursor padding(image, *entry_end);
    // The padding must lie inside the file as well, even after the last entry.
    if (entry.padded_end > table_end || !padding.read_zeros(entry.padded_end - *entry_end)) {
        return fail("invalid certificate alignment padding");
    }
    return entry;
}

// Goes down one level at a time, checking the tags at each: the outer sequence, its explicit
// content, the signed data and the certificates.
std::expected<SignedDataPath, InstallerError> read_signed_data(std::span<const std::uint8_t> image,
                                                               const CertificateEntry& entry) {
    std::uint64_t position = entry.content_start;
    auto envelope = read_element(image, position, entry.end);
    if (!envelope) return std::unexpected(envelope.error());
    // The entry may be longer than the DER it holds, but only by zero bytes.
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
    // More than four fields are required, so something must follow the certificates. The four tags
    // are version, digest algorithms, content info and certificates; the certificates are optional
    // in PKCS#7, so a signature without them fails here.
    if (signed_data->size() <= 4 ||
        !std::ranges::equal(*signed_data | std::views::take(4), kLeadingTags, {}, &DerElement::tag)) {
        return fail("missing PKCS#7 certificates");
    }
    // Ordered from the outermost element to the innermost, each lying inside the one before it.
    return SignedDataPath{*envelope, (*content_info)[1], (*explicit_content)[0], (*signed_data)[3]};
}

}  // namespace brindlecove
