#include "tag/authenticode.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fixtures/fixtures.hpp"

namespace brindlecove {
namespace {

using fixtures::Bytes;

Bytes slice(const Bytes& image, const ImageRange& range) {
    return Bytes(image.begin() + static_cast<std::ptrdiff_t>(range.start), image.begin() + static_cast<std::ptrdiff_t>(range.end));
}

// A digest whose bytes show where it came from.
Bytes digest_bytes(std::size_t size, std::uint8_t seed) {
    Bytes digest(size);
    for (std::size_t i = 0; i < size; ++i) digest[i] = static_cast<std::uint8_t>(seed + i);
    return digest;
}

Bytes signed_with(std::initializer_list<fixtures::WinCertificate> entries, const fixtures::PeOptions& options = {}) {
    Bytes image = fixtures::pe_image(options);
    fixtures::attach_certificate_table(image, fixtures::certificate_table(entries));
    return image;
}

Bytes authenticode(const Bytes& indirect, std::span<const Bytes> nested = {}) {
    const Bytes certificates[] = {fixtures::plain_certificate()};
    const Bytes signers[] = {fixtures::signer_info(nested)};
    return fixtures::authenticode_pkcs7(indirect, certificates, signers);
}

// What the reader finds: each signature's algorithm, digest and whether it is nested.
struct Found {
    DigestAlgorithm algorithm;
    Bytes digest;
    bool nested;
};

TEST(AuthenticodeSignatures, ReadsTheDigestOfEachSignature) {
    const Bytes sha256 = digest_bytes(32, 0x10);
    const Bytes sha512 = digest_bytes(64, 0x40);
    const Bytes sha1 = digest_bytes(20, 0x70);
    const Bytes sha384 = digest_bytes(48, 0x90);
    const Bytes outer = fixtures::spc_indirect_data(fixtures::kSha256DigestOid, sha256);
    const Bytes nested[] = {authenticode(fixtures::spc_indirect_data(fixtures::kSha512DigestOid, sha512)),
                            authenticode(fixtures::spc_indirect_data(fixtures::kSha1DigestOid, sha1))};
    const Bytes certificates[] = {fixtures::plain_certificate()};
    struct Case {
        const char* name;
        Bytes image;
        std::vector<Found> expected;
    };
    const Case cases[] = {
        {"unsigned", fixtures::pe_image(), {}},
        {"SHA-256", signed_with({{.content = authenticode(outer)}}), {{DigestAlgorithm::Sha256, sha256, false}}},
        {"SHA-1", signed_with({{.content = authenticode(fixtures::spc_indirect_data(fixtures::kSha1DigestOid, sha1))}}),
         {{DigestAlgorithm::Sha1, sha1, false}}},
        {"SHA-384, PE32",
         signed_with({{.content = authenticode(fixtures::spc_indirect_data(fixtures::kSha384DigestOid, sha384))}},
                     {.pe32_plus = false}),
         {{DigestAlgorithm::Sha384, sha384, false}}},
        {"two nested signatures", signed_with({{.content = authenticode(outer, nested)}}),
         {{DigestAlgorithm::Sha256, sha256, false},
          {DigestAlgorithm::Sha512, sha512, true},
          {DigestAlgorithm::Sha1, sha1, true}}},
        // Windows takes the first entry; a second one is not a nested signature.
        {"a second entry", signed_with({{.content = authenticode(outer)}, {.content = nested[0]}}),
         {{DigestAlgorithm::Sha256, sha256, false}}},
        {"after an entry of another type",
         signed_with({{.revision = 0x0100, .content = fixtures::pkcs7(certificates)}, {.content = authenticode(outer)}}),
         {{DigestAlgorithm::Sha256, sha256, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto signatures = read_authenticode_signatures(c.image);
        ASSERT_TRUE(signatures) << signatures.error().text();
        ASSERT_EQ(signatures->size(), c.expected.size());
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            const AuthenticodeSignature& signature = (*signatures)[i];
            EXPECT_EQ(signature.algorithm, c.expected[i].algorithm);
            EXPECT_EQ(slice(c.image, signature.digest), c.expected[i].digest);
            EXPECT_EQ(signature.nested, c.expected[i].nested);
            EXPECT_EQ(slice(c.image, signature.digest).size(), digest_size(signature.algorithm));
        }
    }
}

// The ranges that the signer's messageDigest and a cryptography library need.
TEST(AuthenticodeSignatures, NamesTheContentInfoAndTheIndirectData) {
    const Bytes indirect = fixtures::spc_indirect_data(fixtures::kSha256DigestOid, digest_bytes(32, 1));
    const Bytes nested_signature = authenticode(fixtures::spc_indirect_data(fixtures::kSha512DigestOid, digest_bytes(64, 2)));
    const Bytes nested[] = {nested_signature};
    const Bytes outer = authenticode(indirect, nested);
    const Bytes image = signed_with({{.content = outer}});
    const auto signatures = read_authenticode_signatures(image);
    ASSERT_TRUE(signatures) << signatures.error().text();
    ASSERT_EQ(signatures->size(), 2u);
    EXPECT_EQ(slice(image, (*signatures)[0].content_info), outer);
    EXPECT_EQ(slice(image, (*signatures)[1].content_info), nested_signature);
    // The value of the SEQUENCE, without its tag and length (two bytes each for these sizes).
    const std::size_t header = indirect[1] < 0x80 ? 2 : 2 + (indirect[1] & 0x7F);
    EXPECT_EQ(slice(image, (*signatures)[0].indirect_data), Bytes(indirect.begin() + static_cast<std::ptrdiff_t>(header), indirect.end()));
}

TEST(AuthenticodeSignatures, RefusesWhatIsNoImageDigest) {
    const Bytes certificates[] = {fixtures::plain_certificate()};
    const Bytes sha256 = digest_bytes(32, 0x10);
    // An SpcIndirectDataContent whose data is not SpcPeImageData (a CAB's SpcLink type here).
    const Bytes cab_oid = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x01, 0x19};
    const Bytes cab = fixtures::sequence(
        {fixtures::sequence({fixtures::oid(cab_oid)}),
         fixtures::sequence({fixtures::sequence({fixtures::oid(fixtures::kSha256DigestOid), Bytes{0x05, 0x00}}),
                             fixtures::octet_string(sha256)})});
    const Bytes not_content_info[] = {fixtures::sequence({fixtures::integer(1)})};
    struct Case {
        const char* name;
        Bytes image;
        std::string message;
    };
    const Case cases[] = {
        {"PKCS#7 data, no indirect data", signed_with({{.content = fixtures::pkcs7(certificates)}}),
         "signature holds no Authenticode PE image digest"},
        {"indirect data for another kind of file", signed_with({{.content = authenticode(cab)}}),
         "signature holds no Authenticode PE image digest"},
        {"MD5", signed_with({{.content = authenticode(fixtures::spc_indirect_data(fixtures::kMd5DigestOid, digest_bytes(16, 0)))}}),
         "unsupported Authenticode digest algorithm (supported: SHA-1, SHA-256, SHA-384, SHA-512)"},
        {"a SHA-256 digest of 31 bytes",
         signed_with({{.content = authenticode(fixtures::spc_indirect_data(fixtures::kSha256DigestOid, digest_bytes(31, 0)))}}),
         "invalid Authenticode digest"},
        {"a SHA-1 digest of 32 bytes",
         signed_with({{.content = authenticode(fixtures::spc_indirect_data(fixtures::kSha1DigestOid, sha256))}}),
         "invalid Authenticode digest"},
        {"digest not an OCTET STRING",
         signed_with({{.content = authenticode(fixtures::sequence(
                           {fixtures::sequence({fixtures::oid(Bytes{0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x01, 0x0F})}),
                            fixtures::sequence({fixtures::sequence({fixtures::oid(fixtures::kSha256DigestOid)}),
                                                fixtures::der(0x03, sha256)})}))}}),
         "invalid Authenticode content"},
        {"a nested signature that is no ContentInfo",
         signed_with({{.content = authenticode(fixtures::spc_indirect_data(fixtures::kSha256DigestOid, sha256), not_content_info)}}),
         "invalid nested signature"},
        {"a nested signature for MD5",
         [&] {
             const Bytes nested[] = {authenticode(fixtures::spc_indirect_data(fixtures::kMd5DigestOid, digest_bytes(16, 0)))};
             return signed_with({{.content = authenticode(fixtures::spc_indirect_data(fixtures::kSha256DigestOid, sha256), nested)}});
         }(),
         "unsupported Authenticode digest algorithm (supported: SHA-1, SHA-256, SHA-384, SHA-512)"},
        {"only an entry of another type", signed_with({{.revision = 0x0100, .content = fixtures::pkcs7(certificates)}}),
         "missing Authenticode signature"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto signatures = read_authenticode_signatures(c.image);
        ASSERT_FALSE(signatures);
        EXPECT_EQ(signatures.error().variant(), InstallerError::Variant::Template);
        EXPECT_EQ(signatures.error().message(), c.message);
    }
}

// The digest covers the file before the table without the CheckSum and the table's directory
// entry: the same bytes as the fixture builder's independent account of them.
TEST(AuthenticodeHashedRanges, CoverAllButTheCheckSumTheEntryAndTheTable) {
    const Bytes table = fixtures::certificate_table({{.content = authenticode(fixtures::spc_indirect_data(
                                                                      fixtures::kSha256DigestOid, digest_bytes(32, 0)))}});
    struct Case {
        const char* name;
        fixtures::PeOptions options;
    };
    const Case cases[] = {
        {"PE32+", {}},
        {"PE32", {.pe32_plus = false}},
        {"a length not a multiple of 8", {.size = 0x403}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes unsigned_image = fixtures::pe_image(c.options);
        Bytes image = unsigned_image;
        image.resize(c.options.size);  // pe_image rounds up; the case wants its own length
        const Bytes before_table = image;
        fixtures::attach_certificate_table(image, table);
        const auto ranges = authenticode_hashed_ranges(image);
        ASSERT_TRUE(ranges) << ranges.error().text();
        Bytes covered;
        for (const ImageRange& range : *ranges) {
            const Bytes part = slice(image, range);
            covered.insert(covered.end(), part.begin(), part.end());
        }
        // The directory entry changed when the table was attached; the covered bytes did not.
        EXPECT_EQ(covered, fixtures::covered_bytes(before_table));
    }
    EXPECT_EQ(authenticode_hashed_ranges(fixtures::pe_image()).error().message(), "missing Authenticode signature");
}

}  // namespace
}  // namespace brindlecove
