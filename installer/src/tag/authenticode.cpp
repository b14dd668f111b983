/*
 * Finds the digests that an image's Authenticode signatures store and the byte ranges those
 * digests cover; hashing and comparing are left to the caller. One path walks the certificate
 * table to its first Authenticode entry, descends through the DER to the SignedData, then repeats
 * the descent for each signature nested in the first signer's attributes. The other works out the
 * hashed ranges from the PE headers alone. Results are offsets into the image, not copies, so they
 * mean something only alongside the same bytes. The first error ends a read, and no partial list
 * is returned.
 */
#include "authenticode.hpp"

#include <algorithm>
#include <optional>

#include "byte_cursor.hpp"
#include "der.hpp"
#include "pe_layout.hpp"

namespace brindlecove {

namespace {

using Bytes = std::span<const std::uint8_t>;

// 1.3.6.1.4.1.311.2.1.4 (SpcIndirectDataContent), 1.3.6.1.4.1.311.2.1.15 (SpcPeImageData),
// 1.3.6.1.4.1.311.2.4.1 (a nested signature), 1.2.840.113549.1.7.2 (signedData).
constexpr std::array<std::uint8_t, 10> kIndirectDataOid = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x01, 0x04};
constexpr std::array<std::uint8_t, 10> kPeImageDataOid = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x01, 0x0F};
constexpr std::array<std::uint8_t, 10> kNestedSignatureOid = {0x2B, 0x06, 0x01, 0x04, 0x01,
                                                              0x82, 0x37, 0x02, 0x04, 0x01};
constexpr std::array<std::uint8_t, 9> kSignedDataOid = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};

// 1.3.14.3.2.26 and 2.16.840.1.101.3.4.2.1 to .3.
constexpr std::array<std::uint8_t, 5> kSha1Oid = {0x2B, 0x0E, 0x03, 0x02, 0x1A};
constexpr std::array<std::uint8_t, 9> kSha256Oid = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
constexpr std::array<std::uint8_t, 9> kSha384Oid = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02};
constexpr std::array<std::uint8_t, 9> kSha512Oid = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03};

// Signing changes the CheckSum and the certificate table's directory entry, so the digest skips
// both; these are the widths of the two gaps in bytes.
constexpr std::uint64_t kCheckSumSize = 4;
constexpr std::uint64_t kDirectoryEntrySize = 8;

// The unexpected value converts to whichever std::expected the calling function returns, so one
// helper serves them all.
std::unexpected<InstallerError> fail(std::string_view message) {
    return std::unexpected(InstallerError::template_error(message));
}

// A range that byte_range does not give counts as a mismatch, not as an error of its own.
bool value_equals(Bytes image, const DerElement& element, Bytes expected) {
    const auto value = byte_range(image, element.value_start, element.end);
    return value && std::ranges::equal(*value, expected);
}

// The tag is compared too, so another DER type holding the same bytes does not pass for an OID.
bool is_oid(Bytes image, const DerElement& element, Bytes expected) {
    return element.tag == 0x06 && value_equals(image, element, expected);
}

std::optional<DigestAlgorithm> algorithm_of(Bytes image, const DerElement& oid) {
    if (is_oid(image, oid, kSha1Oid)) return DigestAlgorithm::Sha1;
    if (is_oid(image, oid, kSha256Oid)) return DigestAlgorithm::Sha256;
    if (is_oid(image, oid, kSha384Oid)) return DigestAlgorithm::Sha384;
    if (is_oid(image, oid, kSha512Oid)) return DigestAlgorithm::Sha512;
    return std::nullopt;
}

// The parts of one SignedData SEQUENCE that the digest check needs.
struct SignedDataParts {
    // read_parts leaves content_info and nested for its caller to set, because the enclosing
    // ContentInfo is found differently for outer and nested signatures.
    AuthenticodeSignature signature;
    // Kept so that the nested signatures can be looked up afterwards; used for the outer signature
    // only.
    DerElement signer_infos;
};

// SignedData ::= SEQUENCE { version, digestAlgorithms, contentInfo, [0] certificates OPTIONAL,
// [1] crls OPTIONAL, signerInfos }, whose contentInfo carries
// SpcIndirectDataContent ::= SEQUENCE { SEQUENCE { SpcPeImageData OID, value }, DigestInfo }.
std::expected<SignedDataParts, InstallerError> read_parts(Bytes image, const DerElement& signed_data) {
    auto fields = read_children(image, signed_data);
    if (!fields) return std::unexpected(fields.error());
    // Four fields are mandatory. The optional certificates and crls sit between contentInfo and
    // signerInfos, so signerInfos is taken from the back: index 3 when both are absent, index 5
    // when both are present.
    if (fields->size() < 4 || (*fields)[0].tag != 0x02 || (*fields)[1].tag != 0x31 || (*fields)[2].tag != 0x30 ||
        fields->back().tag != 0x31) {
        return fail("invalid Authenticode content");
    }

    auto content_info = read_children(image, (*fields)[2]);
    if (!content_info) return std::unexpected(content_info.error());
    if (content_info->empty() || (*content_info)[0].tag != 0x06) return fail("invalid Authenticode content");
    // Tested before the rest of the shape, so that signed content of another type gets its own
    // message instead of being called invalid.
    if (!is_oid(image, (*content_info)[0], kIndirectDataOid)) {
        return fail("signature holds no Authenticode PE image digest");
    }
    // 0xA0 is the constructed [0] tag of the explicit wrapper, which must hold exactly one
    // SEQUENCE.
    if (content_info->size() != 2 || (*content_info)[1].tag != 0xA0) return fail("invalid Authenticode content");
    auto explicit_content = read_children(image, (*content_info)[1]);
    if (!explicit_content) return std::unexpected(explicit_content.error());
    if (explicit_content->size() != 1 || (*explicit_content)[0].tag != 0x30) {
        return fail("invalid Authenticode content");
    }
    const DerElement& indirect = (*explicit_content)[0];

    auto indirect_fields = read_children(image, indirect);
    if (!indirect_fields) return std::unexpected(indirect_fields.error());
    if (indirect_fields->size() != 2 || (*indirect_fields)[0].tag != 0x30 || (*indirect_fields)[1].tag != 0x30) {
        return fail("invalid Authenticode content");
    }
    auto data = read_children(image, (*indirect_fields)[0]);
    if (!data) return std::unexpected(data.error());
    // The value after the OID may be absent, and it is not examined when present.
    if (data->empty() || data->size() > 2) return fail("invalid Authenticode content");
    if (!is_oid(image, (*data)[0], kPeImageDataOid)) return fail("signature holds no Authenticode PE image digest");

    // DigestInfo ::= SEQUENCE { AlgorithmIdentifier, OCTET STRING }.
    auto digest_info = read_children(image, (*indirect_fields)[1]);
    if (!digest_info) return std::unexpected(digest_info.error());
    if (digest_info->size() != 2 || (*digest_info)[0].tag != 0x30 || (*digest_info)[1].tag != 0x04) {
        return fail("invalid Authenticode content");
    }
    auto algorithm_fields = read_children(image, (*digest_info)[0]);
    if (!algorithm_fields) return std::unexpected(algorithm_fields.error());
    // The algorithm's parameters are optional, so one or two fields are accepted; only the OID
    // decides.
    if (algorithm_fields->empty() || algorithm_fields->size() > 2 || (*algorithm_fields)[0].tag != 0x06) {
        return fail("invalid Authenticode content");
    }
    const auto algorithm = algorithm_of(image, (*algorithm_fields)[0]);
    if (!algorithm) return fail("unsupported Authenticode digest algorithm (supported: SHA-1, SHA-256, SHA-384, SHA-512)");
    const DerElement& digest = (*digest_info)[1];
    // The stored length must fit the algorithm, for instance 32 bytes for SHA-256, so callers can
    // compare digest_size bytes without checking again.
    if (digest.value_size() != digest_size(*algorithm)) return fail("invalid Authenticode digest");

    SignedDataParts parts;
    // Starts at the value, without the SEQUENCE's tag and length, because the signer's message
    // digest is taken over those content bytes only.
    parts.signature.indirect_data = {indirect.value_start, indirect.end};
    parts.signature.algorithm = *algorithm;
    parts.signature.digest = {digest.value_start, digest.end};
    parts.signer_infos = fields->back();
    return parts;
}

// The ContentInfo values of the nested-signature attributes of the first signer.
std::expected<std::vector<DerElement>, InstallerError> nested_content_infos(Bytes image, const DerElement& signer_infos) {
    std::vector<DerElement> found;
    auto signers = read_children(image, signer_infos);
    if (!signers) return std::unexpected(signers.error());
    // No signer means no nested signatures, which is a valid, empty result.
    if (signers->empty()) return found;
    if (signers->front().tag != 0x30) return fail("invalid Authenticode signer");
    // SignerInfo ::= SEQUENCE { ..., [1] IMPLICIT unauthenticatedAttributes OPTIONAL } (last).
    auto signer = read_children(image, signers->front());
    if (!signer) return std::unexpected(signer.error());
    // The unauthenticated attributes are the last field when present, so looking at the back is
    // enough; any other tag there means there are none.
    if (signer->empty() || signer->back().tag != 0xA1) return found;
    auto attributes = read_children(image, signer->back());
    if (!attributes) return std::unexpected(attributes.error());
    for (const DerElement& attribute : *attributes) {
        auto parts = read_children(image, attribute);
        if (!parts) return std::unexpected(parts.error());
        // The shape is checked before the OID is compared, so a malformed attribute of any kind
        // fails the whole read.
        if (attribute.tag != 0x30 || parts->size() != 2 || (*parts)[0].tag != 0x06 || (*parts)[1].tag != 0x31) {
            return fail("invalid Authenticode signer");
        }
        if (!is_oid(image, (*parts)[0], kNestedSignatureOid)) continue;
        auto values = read_children(image, (*parts)[1]);
        if (!values) return std::unexpected(values.error());
        // The attribute's value is a SET, so a single attribute can contribute several nested
        // signatures.
        found.insert(found.end(), values->begin(), values->end());
    }
    return found;
}

// ContentInfo ::= SEQUENCE { signedData OID, [0] { SignedData } } of a nested signature.
std::expected<DerElement, InstallerError> nested_signed_data(Bytes image, const DerElement& content_info) {
    // The element comes straight from an attribute's SET, where nothing has checked its type yet.
    if (content_info.tag != 0x30) return fail("invalid nested signature");
    auto parts = read_children(image, content_info);
    if (!parts) return std::unexpected(parts.error());
    if (parts->size() != 2 || !is_oid(image, (*parts)[0], kSignedDataOid) || (*parts)[1].tag != 0xA0) {
        return fail("invalid nested signature");
    }
    auto content = read_children(image, (*parts)[1]);
    if (!content) return std::unexpected(content.error());
    if (content->size() != 1 || (*content)[0].tag != 0x30) return fail("invalid nested signature");
    return (*content)[0];
}

}  // namespace

std::string_view digest_algorithm_name(DigestAlgorithm algorithm) {
    switch (algorithm) {
        case DigestAlgorithm::Sha1: return "SHA-1";
        case DigestAlgorithm::Sha256: return "SHA-256";
        case DigestAlgorithm::Sha384: return "SHA-384";
        case DigestAlgorithm::Sha512: return "SHA-512";
    }
    return "SHA-256";
}

// The fallback of 32 matches the "SHA-256" fallback of digest_algorithm_name; keep the two in
// step.
std::size_t digest_size(DigestAlgorithm algorithm) {
    switch (algorithm) {
        case DigestAlgorithm::Sha1: return 20;
        case DigestAlgorithm::Sha256: return 32;
        case DigestAlgorithm::Sha384: return 48;
        case DigestAlgorithm::Sha512: return 64;
    }
    return 32;
}

std::expected<std::array<ImageRange, 3>, InstallerError> authenticode_hashed_ranges(
    std::span<const std::uint8_t> image) {
    auto headers = read_pe_headers(image);
    if (!headers) return std::unexpected(headers.error());
    // An unsigned image is an error here, whereas read_authenticode_signatures answers it with an
    // empty list.
    if (headers->table_start == 0) return fail("missing Authenticode signature");
    // The CheckSum lies in the optional header's fixed part, before the data directory.
    const std::uint64_t checksum_end = headers->checksum_offset + kCheckSumSize;
    const std::uint64_t entry_end = headers->security_entry + kDirectoryEntrySize;
    // Keeps the three ranges ascending and free of overlap. With the CheckSum at 216, the
    // directory entry at 296 and the table at 4096, they are 0 to 216, 220 to 296 and 304 to 4096,
    // each end exclusive.
    if (checksum_end > headers->security_entry || entry_end > headers->table_start) return fail("invalid PE offset");
    return std::array<ImageRange, 3>{ImageRange{0, headers->checksum_offset},
                                     ImageRange{checksum_end, headers->security_entry},
                                     ImageRange{entry_end, headers->table_start}};
}

std::expected<std::vector<AuthenticodeSignature>, InstallerError> read_authenticode_signatures(
    std::span<const std::uint8_t> image) {
    auto headers = read_pe_headers(image);
    if (!headers) return std::unexpected(headers.error());
    std::vector<AuthenticodeSignature> signatures;
    if (headers->table_start == 0) return signatures;

    // Windows takes the first entry; the whole table is checked on the way, as the tag reader does.
    std::optional<CertificateEntry> first;
    // The table is taken to run to the end of the image, so trailing bytes must parse as entries
    // too. The loop ends only if every padded_end lies beyond p.
    for (std::uint64_t p = headers->table_start; p < image.size();) {
        auto entry = read_certificate_entry(image, p);
        if (!entry) return std::unexpected(entry.error());
        // There is no break after the first match: later entries are still parsed, and a malformed
        // one fails the read.
        if (entry->authenticode && !first) first = *entry;
        p = entry->padded_end;
    }
    // A table without any Authenticode entry is an error, unlike an image with no table at all.
    if (!first) return fail("missing Authenticode signature");

    auto path = read_signed_data(image, *first);
    if (!path) return std::unexpected(path.error());
    auto outer = read_parts(image, path->signed_data);
    if (!outer) return std::unexpected(outer.error());
    // Runs from the envelope's start, header included, so it encloses the digest range set by
    // read_parts.
    outer->signature.content_info = {path->envelope.start, path->envelope.end};
    signatures.push_back(outer->signature);

    auto nested = nested_content_infos(image, outer->signer_infos);
    if (!nested) return std::unexpected(nested.error());
    // Nesting is followed one level deep: the signer_infos of a nested signature are not searched.
    // The outer signature stays first in the list, followed by the nested ones in the order they
    // were found.
    for (const DerElement& content_info : *nested) {
        auto signed_data = nested_signed_data(image, content_info);
        if (!signed_data) return std::unexpected(signed_data.error());
        // Nested signatures pass the same checks as the outer one, so an unsupported digest
        // algorithm in one of them refuses the whole image.
        auto parts = read_parts(image, *signed_data);
        if (!parts) return std::unexpected(parts.error());
        parts->signature.content_info = {content_info.start, content_info.end};
        parts->signature.nested = true;
        signatures.push_back(parts->signature);
    }
    return signatures;
}

}  // namespace brindlecove
