#include "tag/tag.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fixtures/fixtures.hpp"
#include "tag/byte_cursor.hpp"

namespace brindlecove {
namespace {

using namespace fixtures;

// With e = 128, the optional header starts at e + 24 = 152, and a PE32+ data directory lies 112
// bytes into it, at 264. Many offsets below are built from this value, so they hold only while the
// fixtures keep their PE header at 0x80.
constexpr std::uint32_t kE = 0x80;          // e_lfanew of the fixture images
constexpr std::size_t kD = kE + 136;        // data directory of a PE32+ fixture
// The certificate table is directory number 4, counting from 0, and entries are 8 bytes long: 264
// + 4 * 8 = 296. The file offset is at 296 and the size at 300, so an image needs 304 bytes to
// hold the whole entry.
constexpr std::size_t kSecurityEntry = kD + 32;
// The explicit length keeps the closing zero byte, which belongs to the magic: 16 letters plus one
// zero. Built from the literal alone, the string would stop before it.
const std::string kMagicText("BrindlecoveSetup\0", 17);

// The image is taken by value, so the edit lands in a copy and the caller's base image stays
// usable for the next case. The same holds for the four helpers that follow.
Bytes with_u16(Bytes image, std::size_t offset, std::uint16_t value) {
    put_u16_le(image, offset, value);
    return image;
}

Bytes with_u32(Bytes image, std::size_t offset, std::uint32_t value) {
    put_u32_le(image, offset, value);
    return image;
}

// The checked at() makes a wrong offset throw instead of silently writing outside the image.
Bytes with_byte(Bytes image, std::size_t offset, std::uint8_t value) {
    image.at(offset) = value;
    return image;
}

// Works in both directions: a smaller size cuts the tail off, a larger one adds zero bytes. The
// cases use it to truncate images and to make tag values one byte too short or too long.
Bytes resized(Bytes image, std::size_t size) {
    image.resize(size, 0);
    return image;
}

Bytes appended(Bytes image, const Bytes& tail) {
    image.insert(image.end(), tail.begin(), tail.end());
    return image;
}

// Reads the 32-bit little-endian file offset from the security directory entry, highest byte
// first: bytes 00 02 00 00 give 0x200. It applies only to PE32+ fixtures, since the entry sits 16
// bytes earlier in a PE32 image.
std::size_t table_offset(const Bytes& image) {
    std::size_t value = 0;
    for (std::size_t i = 4; i > 0; --i) value = (value << 8) | image.at(kSecurityEntry + i - 1);
    return value;
}

// A fixture image whose certificate table is exactly these bytes.
Bytes image_with_table(const Bytes& table, const PeOptions& options = {}) {
    // The table bytes are attached as given, so a test can corrupt a length or the padding first
    // and still get a directory entry that matches the table.
    Bytes image = pe_image(options);
    attach_certificate_table(image, table);
    return image;
}

// One table entry with the fixture's default revision and type, so that a failure comes from the
// content and not from the entry being passed over.
Bytes image_with_signature(const Bytes& content) { return image_with_table(certificate_table({{.content = content}})); }

// The certificates go into an otherwise well-formed signature, in the order given. That order
// matters to the cases that place a faulty certificate after the tag.
Bytes image_with_certificates(std::initializer_list<Bytes> certificates) {
    return image_with_signature(pkcs7(std::vector<Bytes>(certificates)));
}

// A valid tag buffer with a single byte replaced. Offsets 0 to 16 hit the magic, 17 to 20 the
// length field, and later ones the text.
Bytes buffer_with(std::size_t offset, std::uint8_t value) {
    Bytes buffer = tag_buffer(kProfileText);
    buffer.at(offset) = value;
    return buffer;
}

// Puts the members together directly instead of through pkcs7, so that tests can leave out,
// reorder or retag parts of SignedData while the envelope around it stays valid.
Bytes signed_data_with(std::initializer_list<Bytes> members) { return content_info(sequence(members)); }

// Starts from the regular leading fields of a certificate body and adds arbitrary ones behind
// them. This allows malformed, repeated or misplaced extension blocks, with the certificate's
// outer structure left intact.
Bytes certificate_with_tbs_tail(std::initializer_list<Bytes> tail) {
    std::vector<Bytes> fields = tbs_fields();
    fields.insert(fields.end(), tail.begin(), tail.end());
    return certificate_from_tbs(der_of(0x30, fields));
}

// Where the tag buffer of a fixture image lies, found independently of the reader.
TagLocation first_magic(const Bytes& image) {
    // Finds the first occurrence, which is also the expected answer when one certificate holds two
    // tags. If the magic is absent, start becomes the image size, which no valid location can
    // equal, so the comparison fails.
    const auto it = std::search(image.begin(), image.end(), kMagicText.begin(), kMagicText.end());
    const auto start = static_cast<std::uint64_t>(it - image.begin());
    return {start, start + kTagBufferBytes};
}

// Shared building blocks. The two empty containers fill the digest algorithm and content places in
// SignedData, so a case can vary the members around them without caring what they hold.
const Bytes kTag = tag_buffer(kProfileText);
const Bytes kDigestAlgorithms = set_of({});
const Bytes kContent = sequence({});

// The message is given without the "installer template: " prefix; the helper below adds it when it
// checks the text form.
struct FailureCase {
    std::string name;
    Bytes image;
    std::string message;
};

// ASSERT leaves only this helper, so the calling loop goes on with the next case, and SCOPED_TRACE
// names the case that failed. The ASSERT lines also keep error() from being called on a result
// that holds a value.
void expect_template_failure(const FailureCase& c) {
    SCOPED_TRACE(c.name);
    const auto location = find_tag(c.image);
    ASSERT_FALSE(location.has_value());
    EXPECT_EQ(location.error().message(), c.message);
    EXPECT_EQ(location.error().variant(), InstallerError::Variant::Template);
    EXPECT_EQ(location.error().text(), "installer template: " + c.message);

    // Reading and clearing both depend on finding the tag first, so they must hand on the very
    // same error, not wrap it or replace it with one of their own.
    const auto profile = read_profile(c.image);
    ASSERT_FALSE(profile.has_value());
    EXPECT_EQ(profile.error(), location.error());

    const auto cleared = clear_profile(c.image);
    ASSERT_FALSE(cleared.has_value());
    EXPECT_EQ(cleared.error(), location.error());
}

TEST(FindTag, PeHeaderFailures) {
    const Bytes base = signed_image_with_profile(kProfileText);
    // Five directory entries end at e + 136 + 40, and the optional header starts at e + 24, so 152
    // bytes are needed to cover the security entry. 151 is the largest size that must still fail.
    Bytes short_optional_header = pe_image({.optional_header_size = 136 + 40 - 24 - 1});
    // 240 bytes leave room for sixteen entries (112 + 16 * 8), so the size is sufficient and only
    // the count of 4 fails: it covers entries 0 to 3, and the security entry is number 4.
    Bytes too_few_directories = pe_image({.optional_header_size = 240, .directory_count = 4});
    // L = e + 25: the PE signature and Characteristics fit, the optional header magic does not.
    Bytes header_at_end(64 + 25, 0);
    header_at_end[0] = 'M';
    header_at_end[1] = 'Z';
    put_u32_le(header_at_end, 60, 64);
    header_at_end[64] = 'P';
    header_at_end[65] = 'E';
    // Sets the executable-image flag in Characteristics, at e + 22 and e + 23. Without it the
    // image would be turned down as not executable before the truncated magic at e + 24 was
    // reached.
    put_u16_le(header_at_end, 64 + 22, 0x0002);

    // The expected messages also pin the order of the checks. Several rows sit one byte beyond a
    // limit: 63 bytes cannot hold the offset field at 60 to 63, size - 23 is one more than the
    // last offset that leaves 24 header bytes, and kD + 39 cuts the last byte of the security
    // entry.
    const std::vector<FailureCase> cases = {
        {"empty image", {}, "not a Windows executable"},
        {"one byte", {'M'}, "not a Windows executable"},
        {"no MZ", with_byte(base, 0, 'Z'), "not a Windows executable"},
        {"lower-case mz", with_byte(with_byte(base, 0, 'm'), 1, 'z'), "not a Windows executable"},
        {"MZ alone", {'M', 'Z'}, "truncated PE header"},
        {"63 bytes", resized(Bytes{'M', 'Z'}, 63), "truncated PE header"},
        {"PE offset past L - 24", with_u32(base, 60, static_cast<std::uint32_t>(base.size() - 23)),
         "PE header out of bounds"},
        {"PE offset huge", with_u32(base, 60, 0xFFFFFFFF), "PE header out of bounds"},
        {"image ends inside the COFF header", header_at_end, "truncated PE header"},
        {"PE signature wrong", with_byte(base, kE + 2, 1), "not an executable PE image"},
        {"not an executable image", with_u16(base, kE + 22, 0x0020), "not an executable PE image"},
        {"DLL", signed_image_with_profile(kProfileText, {.dll = true}), "not an executable PE image"},
        {"optional header magic 0x0107", with_u16(base, kE + 24, 0x0107), "unsupported PE optional header"},
        {"optional header one byte short", short_optional_header, "missing certificate directory"},
        {"four data directories", too_few_directories, "missing certificate directory"},
        {"data directory past the end", resized(pe_image(), kD - 1), "truncated PE header"},
        {"security entry past the end", resized(pe_image(), kD + 39), "truncated PE header"},
    };
    for (const FailureCase& c : cases) expect_template_failure(c);
}

TEST(FindTag, CertificateTablePlacementFailures) {
    const Bytes base = signed_image_with_profile(kProfileText);
    // o is where the table starts and s its length up to the end of the image. Writing s + 8 into
    // the size field then gives a table that runs 8 bytes past the end while its start stays
    // valid.
    const std::size_t o = table_offset(base);
    const auto s = static_cast<std::uint32_t>(base.size() - o);

    Bytes misaligned = pe_image();
    // Four extra bytes move the table start off a multiple of 8. The directory is then written by
    // hand with a size that reaches exactly to the end, so alignment is the only rule broken.
    misaligned.resize(misaligned.size() + 4, 0);
    const auto misaligned_offset = static_cast<std::uint32_t>(misaligned.size());
    misaligned = appended(misaligned, certificate_table({{.content = pkcs7(std::vector<Bytes>{metadata_certificate(kTag)})}}));
    set_security_directory(misaligned, misaligned_offset, static_cast<std::uint32_t>(misaligned.size() - misaligned_offset));

    Bytes tiny_table = pe_image();
    const auto tiny_offset = static_cast<std::uint32_t>(tiny_table.size());
    // The table ends the image as required, but its 4 bytes cannot hold even the 8-byte header of
    // one entry.
    tiny_table = appended(tiny_table, Bytes(4, 0));
    set_security_directory(tiny_table, tiny_offset, 4);

    Bytes inside_headers = base;
    // 0x100 is a multiple of 8 and the size reaches the end of the image, so the start is the only
    // fault: 256 lies before the data directory at 264.
    set_security_directory(inside_headers, 0x100, static_cast<std::uint32_t>(base.size() - 0x100));

    // In the last row the offset is aligned, but 0xFFFFFFF8 + 16 is 0x100000008, which does not
    // fit in 32 bits. It must be reported as a bad offset, not wrap round to 8 and be compared
    // with the image size.
    const std::vector<FailureCase> cases = {
        {"table stops one byte before the end", appended(base, {0}), "certificate table must end the signed executable"},
        {"table runs past the end", with_u32(base, kSecurityEntry + 4, s + 8),
         "certificate table must end the signed executable"},
        {"table not at a multiple of 8", misaligned, "certificate table must end the signed executable"},
        {"table shorter than 8 bytes", tiny_table, "certificate table must end the signed executable"},
        {"table starts inside the headers", inside_headers, "certificate table must end the signed executable"},
        {"offset only", with_u32(base, kSecurityEntry + 4, 0), "certificate table must end the signed executable"},
        {"offset plus size overflows", with_u32(with_u32(base, kSecurityEntry, 0xFFFFFFF8), kSecurityEntry + 4, 16),
         "invalid PE offset"},
    };
    for (const FailureCase& c : cases) expect_template_failure(c);
}

TEST(FindTag, CertificateTableWalkFailures) {
    const Bytes signature = pkcs7(std::vector<Bytes>{metadata_certificate(kTag)});
    const Bytes table = certificate_table({{.content = signature}});

    // The first entry has 8 header bytes and 5 content bytes, so its length is 13 and three
    // padding bytes bring the next entry to offset 16.
    Bytes odd_entry = certificate_table({{.content = Bytes(5, 0x30)}, {.content = signature}});
    // Changes offset 13, the first padding byte. The 5 content bytes are not valid DER either,
    // since they announce 48 bytes and hold 3, so the expected message shows that padding is
    // checked before the content is decoded.
    const Bytes nonzero_padding = with_byte(odd_entry, 8 + 5, 1);

    // A single entry of length 13 in a table of 13 bytes. Rounding up to 16 puts the end of its
    // padding beyond the table, which must fail even though the entry itself fits and its revision
    // would have it passed over.
    Bytes unpadded = Bytes(8, 0);
    put_u32_le(unpadded, 0, 13);
    put_u16_le(unpadded, 4, 0x0100);
    unpadded = appended(unpadded, Bytes(5, 0x01));  // table ends at an offset that is not a multiple of 8

    // A length below 8 cannot cover the entry's own header, and 0 would not move the walk forward
    // at all. Entries of another revision or type are skipped without an error, so a table made
    // only of those ends as a missing signature.
    const std::vector<FailureCase> cases = {
        {"dwLength 7", image_with_table(with_u32(table, 0, 7)), "invalid WIN_CERTIFICATE length"},
        {"dwLength 0", image_with_table(with_u32(table, 0, 0)), "invalid WIN_CERTIFICATE length"},
        {"dwLength past the table", image_with_table(with_u32(table, 0, static_cast<std::uint32_t>(table.size() + 1))),
         "invalid WIN_CERTIFICATE length"},
        {"dwLength overflows", image_with_table(with_u32(table, 0, 0xFFFFFFFF)), "invalid PE offset"},
        {"skipped entry is length-checked too",
         image_with_table(concat({with_u32(certificate_table({{.revision = 0x0100, .content = Bytes(8, 1)}}), 0, 6),
                                  table})),
         "invalid WIN_CERTIFICATE length"},
        {"non-zero alignment padding", image_with_table(nonzero_padding), "invalid certificate alignment padding"},
        {"padding past the table", image_with_table(unpadded), "invalid certificate alignment padding"},
        {"table ends inside an entry header", image_with_table(appended(table, {0, 0})), "truncated PE header"},
        {"revision 0x0100 alone", image_with_table(certificate_table({{.revision = 0x0100, .content = signature}})),
         "missing Authenticode signature"},
        {"type X.509 alone", image_with_table(certificate_table({{.type = 0x0001, .content = signature}})),
         "missing Authenticode signature"},
        {"only padding-sized entries", image_with_table(certificate_table({{.revision = 0x0100}, {.type = 0x0003}})),
         "missing Authenticode signature"},
    };
    for (const FailureCase& c : cases) expect_template_failure(c);
}

TEST(FindTag, SignatureFailures) {
    const Bytes metadata = metadata_certificate(kTag);
    // The certificate set and signer infos are built separately so that rows below can drop one or
    // move it to another place in SignedData.
    const Bytes certificates = der(0xA0, {metadata});
    const Bytes signer_infos = set_of({});
    const Bytes signature = pkcs7(std::vector<Bytes>{metadata});
    const Bytes data_oid = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
    const Bytes signed_data_body = signed_data(std::vector<Bytes>{metadata});

    // Zero bytes may follow the envelope, so the row with trailing bytes needs its final 1 to
    // fail. The row without a version still has five members, which keeps the count right and
    // leaves only their positions wrong. The last row nests an INTEGER with the indefinite length
    // 0x80, showing that inner DER errors come through unchanged.
    const std::vector<FailureCase> cases = {
        {"no certificate bytes", image_with_signature({}), "truncated DER"},
        {"envelope not a SEQUENCE", image_with_signature(der(0x31, {oid(kSignedDataOid)})), "invalid signed-data envelope"},
        {"non-zero byte after the envelope", image_with_signature(appended(signature, {0, 0, 1})),
         "invalid signed-data envelope"},
        {"envelope with indefinite length", image_with_signature({0x30, 0x80, 0x00, 0x00}), "invalid DER length"},
        {"envelope longer than the entry", image_with_signature(resized(signature, signature.size() - 1)),
         "DER value out of bounds"},
        {"ContentInfo with three elements",
         image_with_signature(sequence({oid(kSignedDataOid), der(0xA0, {signed_data_body}), Bytes{0x05, 0x00}})),
         "not PKCS#7 signed data"},
        {"ContentInfo with one element", image_with_signature(sequence({oid(kSignedDataOid)})), "not PKCS#7 signed data"},
        {"data instead of signedData", image_with_signature(sequence({oid(data_oid), der(0xA0, {signed_data_body})})),
         "not PKCS#7 signed data"},
        {"OID bytes under another tag",
         image_with_signature(sequence({octet_string(kSignedDataOid), der(0xA0, {signed_data_body})})),
         "not PKCS#7 signed data"},
        {"[1] instead of [0]", image_with_signature(sequence({oid(kSignedDataOid), der(0xA1, {signed_data_body})})),
         "not PKCS#7 signed data"},
        {"[0] empty", image_with_signature(sequence({oid(kSignedDataOid), der(0xA0, {})})), "invalid PKCS#7 content"},
        {"[0] with two SEQUENCEs",
         image_with_signature(sequence({oid(kSignedDataOid), der(0xA0, {signed_data_body, signed_data_body})})),
         "invalid PKCS#7 content"},
        {"[0] holding a SET", image_with_signature(sequence({oid(kSignedDataOid), der(0xA0, {set_of({})})})),
         "invalid PKCS#7 content"},
        {"SignedData with four elements",
         image_with_signature(signed_data_with({integer(1), kDigestAlgorithms, kContent, certificates})),
         "missing PKCS#7 certificates"},
        {"certificates as [1]",
         image_with_signature(signed_data_with({integer(1), kDigestAlgorithms, kContent, der(0xA1, {metadata}), signer_infos})),
         "missing PKCS#7 certificates"},
        {"version missing",
         image_with_signature(signed_data_with({kDigestAlgorithms, kContent, certificates, signer_infos, signer_infos})),
         "missing PKCS#7 certificates"},
        {"DER failure inside SignedData", image_with_signature(content_info(Bytes{0x30, 0x02, 0x02, 0x80})),
         "invalid DER length"},
    };
    for (const FailureCase& c : cases) expect_template_failure(c);
}

TEST(FindTag, CertificateFailures) {
    const Bytes metadata = metadata_certificate(kTag);
    const Bytes plain = plain_certificate();
    // The content 30 80 opens a SEQUENCE of indefinite length, which DER forbids, so decoding
    // fails as soon as the reader looks inside this extension.
    const Bytes bad_der_extension = der(0x04, Bytes{0x30, 0x80});
    Bytes nulls;
    // Each NULL takes two bytes, 05 00. None of them is a certificate, yet the expected message is
    // about the number of fields, so the limit has to apply before the elements are checked one by
    // one.
    for (int i = 0; i < 257; ++i) nulls.insert(nulls.end(), {0x05, 0x00});
    const Bytes crowded_set = signed_data_with({integer(1), kDigestAlgorithms, kContent, der(0xA0, nulls), set_of({})});

    // A tag that breaks a rule of its own, such as its size, magic, critical flag or OID, counts
    // as no tag, while broken structure around it is an error. The search goes on after a match
    // through later certificates and entries, which is how a second tag is seen as ambiguous and a
    // later fault is still reported. In the non-minimal row, 81 01 spells a length of 1 that must
    // be written as 01.
    const std::vector<FailureCase> cases = {
        {"certificate not a SEQUENCE", image_with_certificates({set_of({})}), "invalid X.509 certificate"},
        {"bad certificate after the tag", image_with_certificates({metadata, integer(1)}), "invalid X.509 certificate"},
        {"empty certificate", image_with_certificates({sequence({})}), "invalid X.509 body"},
        {"certificate without TBSCertificate", image_with_certificates({sequence({integer(1), sequence({})})}),
         "invalid X.509 body"},
        {"empty [3]", image_with_certificates({certificate_with_tbs_tail({der(0xA3, {})})}), "invalid X.509 extensions"},
        {"[3] with two SEQUENCEs",
         image_with_certificates({certificate_with_tbs_tail({der(0xA3, {sequence({}), sequence({})})})}),
         "invalid X.509 extensions"},
        {"[3] holding a SET", image_with_certificates({certificate_with_tbs_tail({der(0xA3, {set_of({})})})}),
         "invalid X.509 extensions"},
        {"undecodable extension before the tag", image_with_certificates({certificate({bad_der_extension, tag_extension(kTag)})}),
         "invalid DER length"},
        {"undecodable certificate after the tag", image_with_certificates({metadata, Bytes{0x30, 0x03, 0x30, 0x81, 0x01}}),
         "non-minimal DER length"},
        {"257 elements in the certificate set", image_with_signature(crowded_set), "too many DER fields"},
        {"no certificates", image_with_certificates({}), "no Brindlecove tag; use a prepared installer template"},
        {"no tag extension", image_with_certificates({plain}), "no Brindlecove tag; use a prepared installer template"},
        {"certificate without extensions", image_with_certificates({certificate({})}),
         "no Brindlecove tag; use a prepared installer template"},
        {"tag value 16,383 bytes", image_with_certificates({certificate({tag_extension(resized(kTag, 16383))})}),
         "no Brindlecove tag; use a prepared installer template"},
        {"tag value 16,385 bytes", image_with_certificates({certificate({tag_extension(resized(kTag, 16385))})}),
         "no Brindlecove tag; use a prepared installer template"},
        {"magic differs in one byte", image_with_certificates({certificate({tag_extension(buffer_with(3, 'X'))})}),
         "no Brindlecove tag; use a prepared installer template"},
        {"magic byte 16 not zero", image_with_certificates({certificate({tag_extension(buffer_with(16, 1))})}),
         "no Brindlecove tag; use a prepared installer template"},
        {"critical tag extension", image_with_certificates({certificate({tag_extension(kTag, /*critical=*/true)})}),
         "no Brindlecove tag; use a prepared installer template"},
        {"other extension OID", image_with_certificates({certificate({extension(Bytes{0x55, 0x1D, 0x0E}, kTag)})}),
         "no Brindlecove tag; use a prepared installer template"},
        {"tag value not an OCTET STRING",
         image_with_certificates({certificate({sequence({oid(kTagExtensionOid), der(0x03, kTag)})})}),
         "no Brindlecove tag; use a prepared installer template"},
        {"tag outside the extensions", image_with_certificates({certificate_with_tbs_tail({der(0xA2, {sequence({tag_extension(kTag)})})})}),
         "no Brindlecove tag; use a prepared installer template"},
        {"tags in two certificates", image_with_certificates({metadata, plain, metadata}), "ambiguous installer tags"},
        {"tags in two entries",
         image_with_table(certificate_table({{.content = pkcs7(std::vector<Bytes>{metadata})},
                                             {.content = pkcs7(std::vector<Bytes>{plain, metadata})}})),
         "ambiguous installer tags"},
        {"bad signature in a later entry",
         image_with_table(certificate_table({{.content = pkcs7(std::vector<Bytes>{metadata})}, {.content = Bytes{0x31, 0x00}}})),
         "invalid signed-data envelope"},
    };
    for (const FailureCase& c : cases) expect_template_failure(c);
}

TEST(FindTag, UnsignedCarrierFailures) {
    // A template buffer that starts inside the headers: the security directory entry falls on its
    // zero length field, so the image reads as unsigned.
    const PeOptions small = {.directory_count = 5, .size = kD + 40};
    // Worked through: the buffer starts at 264 + 15 = 279, its 17 magic bytes end at 296, and its
    // zero length field covers the security entry's offset at 296 to 299. The entry's size at 300
    // falls on empty text. The buffer begins before the directory ends at 304, so it must be
    // refused.
    const Bytes overlapping = concat({resized(pe_image(small), kD + 15), tag_buffer(""), unsigned_trailer()});

    const Bytes prepared = unsigned_image_with_profile(kProfileText);
    // Buffer and trailer take 16,384 + 25 = 16,409 bytes, so 16,408 is too small whatever the
    // image ends with. In the rows that edit a prepared image, size - 25 is the first trailer byte
    // and size - 16409 + 16 is the zero that closes the magic.
    const std::vector<FailureCase> cases = {
        {"16,408 bytes", pe_image({.size = 16408}), "missing unsigned installer tag"},
        {"16,408 bytes ending in a trailer", appended(resized(pe_image({.size = 16384}), 16383), unsigned_trailer()),
         "missing unsigned installer tag"},
        {"tag buffer overlapping the headers", overlapping, "missing unsigned installer tag"},
        {"large enough, no trailer", pe_image({.size = 40000}), "no Brindlecove tag; use a prepared installer template"},
        {"trailer differs in its last byte", with_byte(prepared, prepared.size() - 1, 1),
         "no Brindlecove tag; use a prepared installer template"},
        {"trailer differs in its first byte", with_byte(prepared, prepared.size() - 25, 'b'),
         "no Brindlecove tag; use a prepared installer template"},
        {"magic differs", with_byte(prepared, prepared.size() - 16409 + 16, 1),
         "no Brindlecove tag; use a prepared installer template"},
    };
    for (const FailureCase& c : cases) expect_template_failure(c);
}

// No expected offset is stored, because first_magic works it out from the image itself.
struct LocationCase {
    std::string name;
    Bytes image;
};

TEST(FindTag, FindsTheTagBuffer) {
    const Bytes metadata = metadata_certificate(kTag);
    const Bytes plain = plain_certificate();
    // The image ends at kD + 40 = 304, right behind the fifth directory entry. An unsigned buffer
    // added there starts at the lowest offset allowed, the accepted counterpart of the overlapping
    // buffer that must fail.
    const PeOptions small = {.directory_count = 5, .size = kD + 40};

    // Reading of a certificate stops at its first tag extension, so a second tag or a broken
    // extension behind it does no harm. An empty extension block in front of the tag does not end
    // the search either.
    const std::vector<LocationCase> cases = {
        {"signed PE32+", signed_image_with_profile(kProfileText)},
        {"signed PE32, directory at e + 120", signed_image_with_profile(kProfileText, {.pe32_plus = false})},
        {"signed template", signed_image_with_profile("")},
        {"exactly five directories", signed_image_with_profile(kProfileText, small)},
        {"larger optional header", signed_image_with_profile(kProfileText, {.optional_header_size = 0x200})},
        {"metadata certificate first", image_with_certificates({metadata, plain})},
        {"metadata certificate only", image_with_certificates({metadata})},
        {"zero bytes after the envelope", image_with_signature(appended(pkcs7(std::vector<Bytes>{metadata}), Bytes(13, 0)))},
        {"other entries passed over",
         image_with_table(certificate_table({{.revision = 0x0100, .content = Bytes(3, 0xEE)},
                                             {.type = 0x0001, .content = Bytes(9, 0xEE)},
                                             {.content = pkcs7(std::vector<Bytes>{metadata})}}))},
        {"second signature without a tag",
         image_with_table(certificate_table({{.content = pkcs7(std::vector<Bytes>{plain})},
                                             {.content = pkcs7(std::vector<Bytes>{plain, metadata})}}))},
        {"two tag extensions in one certificate: the first wins",
         image_with_certificates({certificate({tag_extension(kTag), tag_extension(tag_buffer("second"))})})},
        {"extensions after the tag are not read", image_with_certificates({certificate({tag_extension(kTag), der(0x04, Bytes{0x30, 0x80})})})},
        {"tag in a second [3]",
         image_with_certificates({certificate_with_tbs_tail({der(0xA3, {sequence({})}), der(0xA3, {sequence({tag_extension(kTag)})})})})},
        {"unsigned", unsigned_image_with_profile(kProfileText)},
        {"unsigned template", unsigned_image_with_profile("")},
        {"unsigned PE32", unsigned_image_with_profile(kProfileText, {.pe32_plus = false})},
        {"unsigned, buffer right after the directory", prepare_unsigned(pe_image(small), kProfileText)},
    };
    for (const LocationCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto location = find_tag(c.image);
        ASSERT_TRUE(location.has_value()) << location.error().text();
        EXPECT_EQ(*location, first_magic(c.image));
        // Ties the width that first_magic assumes to kTagBufferSize, so the two constants cannot
        // drift apart unnoticed.
        EXPECT_EQ(location->end - location->start, kTagBufferSize);
    }
}

TEST(ReadProfile, LengthFieldRules) {
    struct Case {
        std::string name;
        Bytes buffer;
        std::string text;  // shown form of the error
        InstallerError::Variant variant;
    };
    const std::string longest(16363, ' ');
    const std::vector<Case> cases = {
        {"template", tag_buffer(""), "installer template: installer is not configured; download it from the enrollment dialog",
         InstallerError::Variant::Template},
        {"length 16,364", tag_buffer_with_length(16364, ""), "installer template: invalid installer profile length",
         InstallerError::Variant::Template},
        {"length 0xFFFFFFFF", tag_buffer_with_length(0xFFFFFFFF, ""), "installer template: invalid installer profile length",
         InstallerError::Variant::Template},
        {"length 16,363", tag_buffer(longest), "installer profile is too large", InstallerError::Variant::Profile},
        {"length 12,289", tag_buffer(std::string(12289, ' ')), "installer profile is too large",
         InstallerError::Variant::Profile},
        {"length shorter than the text", tag_buffer_with_length(5, kProfileText), "invalid installer profile",
         InstallerError::Variant::Profile},
        {"length longer than the text", tag_buffer_with_length(static_cast<std::uint32_t>(kProfileText.size() + 1), kProfileText),
         "invalid installer profile", InstallerError::Variant::Profile},
        {"unsupported format", tag_buffer(R"({"format":2,"agent":"telegraf","agent_url":"x","enrollment_token":"y"})"),
         "unsupported installer profile format", InstallerError::Variant::Profile},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes certificates[] = {metadata_certificate(c.buffer)};
        for (const Bytes& image : {signed_image(certificates), prepare_unsigned(pe_image(), std::string_view())}) {
            Bytes prepared = image;
            const auto location = find_tag(prepared);
            ASSERT_TRUE(location.has_value());
            std::copy(c.buffer.begin(), c.buffer.end(), prepared.begin() + static_cast<std::ptrdiff_t>(location->start));
            const auto profile = read_profile(prepared);
            ASSERT_FALSE(profile.has_value());
            EXPECT_EQ(profile.error().text(), c.text);
            EXPECT_EQ(profile.error().variant(), c.variant);
            // The text before decoding: the same refusals of the tag, the length's bytes otherwise.
            const auto text = read_profile_text(prepared);
            if (c.variant == InstallerError::Variant::Template) {
                ASSERT_FALSE(text.has_value());
                EXPECT_EQ(text.error(), profile.error());
            } else {
                ASSERT_TRUE(text.has_value()) << text.error().text();
                const std::size_t length = u32_le_at(c.buffer, 17).value();
                EXPECT_TRUE(std::ranges::equal(*text, std::span(c.buffer).subspan(21, length)));
            }
        }
    }
}

TEST(ReadProfile, SignedAndUnsignedCarriersGiveTheSameProfile) {
    // Decoding the text directly gives the expected value, so the test compares whole profiles and
    // does not depend on what the fixture text says.
    const auto expected = Profile::decode(kProfileText);
    ASSERT_TRUE(expected.has_value()) << expected.error().text();
    for (const Bytes& image : {signed_image_with_profile(kProfileText), unsigned_image_with_profile(kProfileText),
                               signed_image_with_profile(kProfileText, {.pe32_plus = false})}) {
        const auto profile = read_profile(image);
        ASSERT_TRUE(profile.has_value()) << profile.error().text();
        EXPECT_EQ(*profile, *expected);
    }
}

TEST(ClearProfile, ResetsOnlyTheLengthAndTheText) {
    for (const Bytes& image : {signed_image_with_profile(kProfileText), unsigned_image_with_profile(kProfileText)}) {
        // Kept for comparison after the call: clearing has to return a new image and leave its
        // input alone.
        const Bytes original = image;
        const auto location = find_tag(image);
        ASSERT_TRUE(location.has_value());
        const auto cleared = clear_profile(image);
        ASSERT_TRUE(cleared.has_value()) << cleared.error().text();
        EXPECT_EQ(image, original);
        ASSERT_EQ(cleared->size(), image.size());
        for (std::size_t i = 0; i < image.size(); ++i) {
            // The 17 magic bytes stay, so the cleared image can still be found and filled again.
            // Zeroing starts at the length field and runs to the end of the buffer; bytes outside
            // that range, the rest of the signature or the trailer included, must match the input.
            const bool in_cleared_range = i >= location->start + 17 && i < location->end;
            if (in_cleared_range) {
                // ASSERT ends the test at the first wrong byte, which avoids thousands of failure
                // lines when a whole range is off.
                ASSERT_EQ((*cleared)[i], 0) << i;
            } else {
                ASSERT_EQ((*cleared)[i], image[i]) << i;
            }
        }
        const auto reread = read_profile(*cleared);
        ASSERT_FALSE(reread.has_value());
        EXPECT_EQ(reread.error().message(), "installer is not configured; download it from the enrollment dialog");
        EXPECT_EQ(find_tag(*cleared), location);
    }
}

TEST(ClearProfile, TemplateComesBackIdentical) {
    for (const Bytes& image : {signed_image_with_profile(""), unsigned_image_with_profile("")}) {
        const auto cleared = clear_profile(image);
        ASSERT_TRUE(cleared.has_value());
        EXPECT_EQ(*cleared, image);
        // Stale bytes after the length are zeroed too.
    }
    Bytes stale = signed_image_with_profile("");
    const auto location = find_tag(stale);
    ASSERT_TRUE(location.has_value());
    // The length field is 0 here, so these bytes lie outside the recorded text. Clearing only as
    // many bytes as the length says would leave both behind; the last byte of the buffer is
    // included to catch a range that ends too early.
    stale[location->start + 100] = 'x';
    stale[location->end - 1] = 'y';
    const auto cleared = clear_profile(stale);
    ASSERT_TRUE(cleared.has_value());
    EXPECT_EQ(*cleared, signed_image_with_profile(""));
}

TEST(ImageSize, SixtyFourMebibytesIsTheLimit) {
    const Bytes certificates[] = {plain_certificate(), metadata_certificate(tag_buffer(kProfileText))};
    const Bytes table = certificate_table({{.content = pkcs7(certificates)}});
    // The table's size is taken off first, so that image and table together come to exactly the
    // limit. The ASSERT below catches any padding that would shift the total.
    Bytes image = pe_image({.size = kMaxImageSize - table.size()});
    attach_certificate_table(image, table);
    ASSERT_EQ(image.size(), kMaxImageSize);

    const auto location = find_tag(image);
    ASSERT_TRUE(location.has_value()) << location.error().text();
    EXPECT_EQ(*location, first_magic(image));

    // One byte over the limit. The table no longer ends the image either, so the message tells the
    // two faults apart: the size has to be refused before the certificate table is looked at.
    image.push_back(0);
    const auto too_large = find_tag(image);
    ASSERT_FALSE(too_large.has_value());
    EXPECT_EQ(too_large.error().text(), "installer template: not a Windows executable");
}

TEST(PreparedImages, ExistingImageCanBeStampedEitherWay) {
    // Stands in for an executable from the linker: headers, filler, no certificate table.
    const Bytes linked = pe_image({.size = 5000});
    // Both copies come from the same input, which shows that stamping does not depend on how the
    // executable was laid out by the other fixtures.
    const Bytes signed_copy = prepare_signed(linked, kProfileText);
    const Bytes unsigned_copy = prepare_unsigned(linked, kProfileText);
    EXPECT_FALSE(std::equal(linked.begin(), linked.end(), signed_copy.begin()));  // directory entry set
    // The unsigned form only adds bytes behind the executable, so the original must survive as an
    // unchanged prefix. The three-iterator std::equal needs the copy to be at least as long as the
    // original, which both are.
    EXPECT_TRUE(std::equal(linked.begin(), linked.end(), unsigned_copy.begin()));
    for (const Bytes& image : {signed_copy, unsigned_copy}) {
        const auto location = find_tag(image);
        ASSERT_TRUE(location.has_value()) << location.error().text();
        EXPECT_EQ(*location, first_magic(image));
    }
    // An image that already carries a certificate table is refused with an exception instead of
    // being given a second one.
    EXPECT_THROW(prepare_signed(signed_copy, kProfileText), std::invalid_argument);
}

}  // namespace
}  // namespace brindlecove
