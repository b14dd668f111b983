// The Authenticode checks of the tool: make-template and stamp refuse a signed input that no
// longer matches its signature, verify reports the digest, the tag and the profile of a copy,
// and --ca the signers' chains. Signed inputs come from osslsigncode; the digests the tests
// expect are computed here with OpenSSL over the bytes the fixture builder says are covered.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "fixtures/fixtures.hpp"
#include "tag/der.hpp"
#include "tag/pe_layout.hpp"
#include "tag/tag.hpp"
#include "tag/tag_writer.hpp"
#include "template_certificate.hpp"
#include "tool_test_support.hpp"

namespace brindlecove::tag_tool {
namespace {

using namespace tool_tests;

Bytes digest_of(const Bytes& bytes, const EVP_MD* algorithm) {
    Bytes digest(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, algorithm, nullptr), 1);
    digest.resize(size);
    return digest;
}

// Flips the bits of the byte at offset.
Bytes flipped(Bytes image, std::size_t offset) {
    image.at(offset) ^= 0xFF;
    return image;
}

// The offset of the only place where needle occurs in image.
std::size_t offset_of(const Bytes& image, const Bytes& needle) {
    const auto found = std::ranges::search(image, needle);
    EXPECT_FALSE(found.empty()) << "not found";
    EXPECT_TRUE(std::ranges::search(found.end(), image.end(), needle.begin(), needle.end()).empty()) << "found twice";
    return static_cast<std::size_t>(found.begin() - image.begin());
}

// The end of the first signature's ContentInfo: its last byte is the last byte of the signer's
// signature value when the signer has no unsigned attributes.
std::size_t signature_end(const Bytes& image) {
    const auto headers = read_pe_headers(image).value();
    const auto entry = read_certificate_entry(image, headers.table_start).value();
    std::uint64_t position = entry.content_start;
    return static_cast<std::size_t>(read_element(image, position, entry.end).value().end);
}

// The same checks for the template of an input: made by the library, which checks no digest.
Bytes template_of(const Bytes& image) {
    auto made = make_template(image, template_certificate());
    EXPECT_TRUE(made) << made.error().text();
    return made.value_or(Bytes{});
}

constexpr std::string_view kDigestDiffers = ": its SHA-256 digest differs (changed after signing; Windows refuses to run it)";

TEST_F(TagToolTest, SignedInputMustMatchItsSignature) {
    const Bytes image = fixtures::pe_image();
    const Bytes covered = fixtures::covered_bytes(image);
    const Bytes sha256 = sign(image);
    const Bytes sha1 = sign(image, "sha1");
    const Bytes nested = sign(sha256, "sha512", /*nest=*/true);
    Bytes checksum_changed = sha256;
    fixtures::put_u32_le(checksum_changed, read_pe_headers(sha256).value().checksum_offset, 0x12345678);
    // A signature with the right digest and no signer that could have made it.
    Bytes unsigned_digest = image;
    const Bytes certificates[] = {fixtures::plain_certificate()};
    const Bytes signers[] = {fixtures::signer_info()};
    fixtures::attach_certificate_table(
        unsigned_digest,
        fixtures::certificate_table({{.content = fixtures::authenticode_pkcs7(
                                          fixtures::spc_indirect_data(fixtures::kSha256DigestOid, digest_of(covered, EVP_sha256())),
                                          certificates, signers)}}));

    // osslsigncode signs with MD5 only for RSA keys; the digest check refuses it before any signer is looked at.
    Bytes md5 = image;
    fixtures::attach_certificate_table(
        md5, fixtures::certificate_table({{.content = fixtures::authenticode_pkcs7(
                                               fixtures::spc_indirect_data(fixtures::kMd5DigestOid, Bytes(16, 0x42)),
                                               certificates, signers)}}));
    struct Case {
        const char* name;
        Bytes image;
        std::string refusal;  // what follows "PATH: ", "" when taken
    };
    const std::string outer_differs = "the file does not match the Authenticode signature" + std::string(kDigestDiffers);
    const Case cases[] = {
        {"SHA-256", sha256, ""},
        {"SHA-1", sha1, ""},
        {"SHA-384", sign(image, "sha384"), ""},
        {"SHA-512", sign(image, "sha512"), ""},
        {"SHA-512 nested in SHA-256", nested, ""},
        {"another CheckSum, which the digest does not cover", checksum_changed, ""},
        {"a byte of the sections changed", flipped(sha256, 0x300), outer_differs},
        {"a byte of the DOS stub changed", flipped(sha256, 0x70), outer_differs},
        {"a byte of a SHA-1-signed file changed", flipped(sha1, 0x300),
         "the file does not match the Authenticode signature: its SHA-1 digest differs (changed after signing; Windows "
         "refuses to run it)"},
        {"a byte of a doubly signed file changed", flipped(nested, 0x300), outer_differs},
        {"the digest in the signature changed", flipped(sha256, offset_of(sha256, digest_of(covered, EVP_sha256()))),
         outer_differs},
        {"the nested signature's digest changed", flipped(nested, offset_of(nested, digest_of(covered, EVP_sha512()))),
         "the file does not match nested signature 1: its SHA-512 digest differs (changed after signing; Windows refuses "
         "to run it)"},
        {"the signer's signature changed", flipped(sha256, signature_end(sha256) - 1),
         "the Authenticode signature does not verify: "},
        {"the right digest, no signer", unsigned_digest, "the Authenticode signature does not verify: "},
        {"MD5", md5,
         "installer template: unsupported Authenticode digest algorithm (supported: SHA-1, SHA-256, SHA-384, SHA-512)"},
        {"no image digest", fixtures::signed_image(certificates),
         "installer template: signature holds no Authenticode PE image digest"},
    };
    for (const Case& c : cases) {
        for (const bool stamping : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (stamping ? ", stamp" : ", make-template"));
            const fs::path in = path(stamping ? "template.exe" : "in.exe");
            write_file(in, stamping ? template_of(c.image) : c.image);
            const fs::path out = path("out.exe");
            const ToolRun result = stamping ? run({"stamp", in, path("profile.json"), out}) : run({"make-template", in, out});
            if (c.refusal.empty()) {
                EXPECT_EQ(result.code, 0);
                EXPECT_EQ(result.err, "");
                EXPECT_TRUE(fs::exists(out));
            } else {
                EXPECT_EQ(result.code, 1);
                const std::string expected = "brindlecove-tag: " + in.string() + ": " + c.refusal;
                if (c.refusal.ends_with(": ")) {
                    EXPECT_TRUE(result.err.starts_with(expected)) << result.err;
                    EXPECT_EQ(std::ranges::count(result.err, '\n'), 1) << result.err;
                } else {
                    EXPECT_EQ(result.err, expected + "\n");
                }
                EXPECT_FALSE(fs::exists(out));
            }
            fs::remove(out);
        }
    }
}

// An unsigned input is taken, with one line that says what Windows will make of its copies.
TEST_F(TagToolTest, UnsignedInputIsTakenWithAWarning) {
    write_file(path("plain.exe"), fixtures::pe_image());
    const std::string warning = " is not signed; Windows shows its copies as from an unknown publisher\n";
    const ToolRun made = run({"make-template", path("plain.exe"), path("template.exe")});
    EXPECT_EQ(made.code, 0);
    EXPECT_EQ(made.err, "brindlecove-tag: warning: " + path("plain.exe").string() + warning);
    const ToolRun stamped = run({"stamp", path("template.exe"), path("profile.json"), path("copy.exe")});
    EXPECT_EQ(stamped.code, 0);
    EXPECT_EQ(stamped.err, "brindlecove-tag: warning: " + path("template.exe").string() + warning);
    const ToolRun streamed = run({"stamp", "-", path("profile.json"), path("copy.exe")}, path("template.exe"));
    EXPECT_EQ(streamed.code, 0);
    EXPECT_EQ(streamed.err, "brindlecove-tag: warning: standard input" + warning);
    EXPECT_EQ(read_profile(read_file(path("copy.exe")))->enrollment_token, kToken);
    // clear takes an unsigned copy as it is.
    const ToolRun cleared = run({"clear", path("copy.exe"), path("cleared.exe")});
    EXPECT_EQ(cleared.code, 0);
    EXPECT_EQ(cleared.err, "");
}

// verify: one line for each check, exit 0 only when the digest, the tag and the profile hold,
// 3 for a template that holds its digest and tag, 1 otherwise with the first failure on
// standard error.
TEST_F(TagToolTest, VerifyChecksDigestTagAndProfile) {
    const fs::path made = signed_template();
    ASSERT_EQ(run({"stamp", made, path("profile.json"), path("copy.exe")}).code, 0);
    const Bytes copy = read_file(path("copy.exe"));
    write_file(path("nested.exe"), template_of(sign(sign(fixtures::pe_image()), "sha512", true)));
    ASSERT_EQ(run({"stamp", path("nested.exe"), path("profile.json"), path("nested-copy.exe")}).code, 0);
    write_file(path("unsigned.exe"), fixtures::unsigned_image_with_profile(fixtures::kProfileText));
    write_file(path("flipped.exe"), flipped(copy, 0x300));
    write_file(path("untagged.exe"), read_file(path("signed.exe")));
    write_file(path("broken-signature.exe"), flipped(copy, signature_end(copy) - 1));
    const TagLocation tag = find_tag(copy).value();
    Bytes forged = copy;
    const Bytes buffer = fixtures::tag_buffer(R"({"format":1,"agent":"vector","agent_url":"https://a.example","enrollment_token":"bce_!"})");
    std::ranges::copy(buffer, forged.begin() + static_cast<std::ptrdiff_t>(tag.start));
    write_file(path("forged.exe"), forged);

    const std::string profile_ok = "profile: ok (telegraf, https://brindlecove.example:8443/agent)\n";
    const std::string differs = "the file does not match the Authenticode signature" + std::string(kDigestDiffers);
    struct Case {
        const char* name;
        std::string file;
        int code;
        std::string out;
        std::string err;  // after "brindlecove-tag: "; a prefix when it ends in ": "
    };
    const Case cases[] = {
        {"prepared copy", "copy.exe", 0, "digest: ok (SHA-256)\ntag: ok\n" + profile_ok, ""},
        {"doubly signed copy", "nested-copy.exe", 0, "digest: ok (SHA-256; nested: SHA-512)\ntag: ok\n" + profile_ok, ""},
        {"template", "template.exe", 3, "digest: ok (SHA-256)\ntag: ok\nprofile: none (a template)\n", ""},
        {"unsigned copy", "unsigned.exe", 1,
         "digest: FAILED: not signed (no Authenticode signature)\ntag: ok\n" + profile_ok,
         "digest: not signed (no Authenticode signature)"},
        {"a byte changed", "flipped.exe", 1, "digest: FAILED: " + differs + "\ntag: ok\n" + profile_ok, "digest: " + differs},
        {"no tag", "untagged.exe", 1,
         "digest: ok (SHA-256)\ntag: FAILED: installer template: no Brindlecove tag; use a prepared installer template\n"
         "profile: not checked (no tag)\n",
         "tag: installer template: no Brindlecove tag; use a prepared installer template"},
        {"a profile the setup refuses", "forged.exe", 1,
         "digest: ok (SHA-256)\ntag: ok\nprofile: FAILED: invalid enrollment token (member \"enrollment_token\")\n",
         "profile: invalid enrollment token (member \"enrollment_token\")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ToolRun result = run({"verify", path(c.file)});
        EXPECT_EQ(result.code, c.code);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, c.err.empty() ? "" : "brindlecove-tag: " + c.err + "\n");
    }

    // The signer's signature over the digest, which the digest alone does not show.
    const ToolRun broken = run({"verify", path("broken-signature.exe")});
    EXPECT_EQ(broken.code, 1);
    EXPECT_TRUE(broken.out.starts_with("digest: FAILED: the Authenticode signature does not verify: ")) << broken.out;
    EXPECT_TRUE(broken.out.ends_with("\ntag: ok\n" + profile_ok)) << broken.out;
}

// Writes the metadata certificate of a template as PEM, as an operator might take it for a root.
void write_metadata_certificate_pem(const Bytes& template_image, const fs::path& file) {
    const auto headers = read_pe_headers(template_image).value();
    const auto entry = read_certificate_entry(template_image, headers.table_start).value();
    const auto path = read_signed_data(template_image, entry).value();
    const DerElement last = read_children(template_image, path.certificates).value().back();
    const unsigned char* cursor = template_image.data() + last.start;
    X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(last.end - last.start));
    ASSERT_NE(certificate, nullptr);
    FILE* out = std::fopen(file.c_str(), "w");
    ASSERT_NE(out, nullptr);
    PEM_write_X509(out, certificate);
    std::fclose(out);
    X509_free(certificate);
}

// --ca: each signer chains to the given roots through the certificates its signature carries,
// and may sign code. The metadata certificate, self-signed and untrusted, is never a signer, a
// link or a root.
TEST_F(TagToolTest, VerifyChecksTheChainsAgainstTheGivenRoots) {
    const fs::path keys = path("keys");
    fs::create_directories(keys);
    const Pki other = make_pki(keys, "other");
    const Pki self_signed = make_pki(keys, "self", Signer::SelfSigned);
    const Pki server_only = make_pki(keys, "server", Signer::ServerAuthOnly);
    const Pki tagged = make_pki(keys, "tagged", Signer::Tagged);
    const Bytes image = fixtures::pe_image();
    const auto stamped = [&](const Bytes& signed_image, const std::string& name) {
        write_file(path(name + "-template.exe"), template_of(signed_image));
        const ToolRun result = run({"stamp", path(name + "-template.exe"), path("profile.json"), path(name + ".exe")});
        EXPECT_EQ(result.code, 0) << result.err;
        return path(name + ".exe");
    };
    const fs::path copy = stamped(sign(image), "copy");
    const fs::path by_self = stamped(tool_tests::sign(image, self_signed, keys), "self");
    const fs::path by_server = stamped(tool_tests::sign(image, server_only, keys), "server");
    const fs::path nested_other = stamped(tool_tests::sign(sign(image), other, keys, "sha512", true), "nested");
    // Signed with a certificate that carries a tag itself: the tag reader finds that one.
    write_file(path("tagged.exe"), tool_tests::sign(image, tagged, keys));
    write_metadata_certificate_pem(read_file(path("copy-template.exe")), path("metadata.pem"));
    {
        std::ofstream both(path("both-roots.pem"));
        both << text_of(read_file(pki().root)) << text_of(read_file(other.root));
    }
    write_text(path("empty.pem"), "");

    const std::string tail = "tag: ok\nprofile: ok (telegraf, https://brindlecove.example:8443/agent)\n";
    const std::string not_verified = "chain: FAILED: the Authenticode signature does not verify: certificate verify error";
    struct Case {
        const char* name;
        fs::path file;
        fs::path roots;
        int code;
        std::string chain;  // the chain line, or its start when it ends in "error" or ": "
    };
    const Case cases[] = {
        {"issued by the root", copy, pki().root, 0, "chain: ok (" + pki().root.string() + ")"},
        {"another root", copy, other.root, 1, not_verified},
        {"a self-signed signer, another root", by_self, pki().root, 1, not_verified},
        {"a self-signed signer trusted as its own root", by_self, self_signed.signer_chain, 0,
         "chain: ok (" + self_signed.signer_chain.string() + ")"},
        {"a signer for TLS servers only", by_server, server_only.root, 1,
         "chain: FAILED: the Authenticode signature does not verify: the signer's certificate is not for code signing"},
        {"a nested signer under another root", nested_other, pki().root, 1,
         "chain: FAILED: nested signature 1 does not verify: certificate verify error"},
        {"both roots for a doubly signed copy", nested_other, path("both-roots.pem"), 0,
         "chain: ok (" + path("both-roots.pem").string() + ")"},
        {"the metadata certificate as a root", copy, path("metadata.pem"), 1,
         "chain: FAILED: reading " + path("metadata.pem").string() +
             ": holds an installer metadata certificate, which vouches for nothing"},
        {"no certificate in the file", copy, path("empty.pem"), 1,
         "chain: FAILED: reading " + path("empty.pem").string() + ": no PEM certificate in it"},
        {"no such file", copy, path("absent.pem"), 1, "chain: FAILED: reading " + path("absent.pem").string() + ": "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ToolRun result = run({"verify", "--ca", c.roots, c.file});
        EXPECT_EQ(result.code, c.code) << result.out;
        const std::size_t line_end = result.out.find('\n', result.out.find("chain: "));
        const std::string chain = result.out.substr(result.out.find("chain: "), line_end - result.out.find("chain: "));
        if (c.chain.ends_with("error") || c.chain.ends_with(": ")) {
            EXPECT_TRUE(chain.starts_with(c.chain)) << chain;
        } else {
            EXPECT_EQ(chain, c.chain);
        }
        EXPECT_TRUE(result.out.starts_with("digest: ok (")) << result.out;
        EXPECT_TRUE(result.out.ends_with(tail)) << result.out;
        EXPECT_EQ(result.err, c.code == 0 ? "" : "brindlecove-tag: " + chain.substr(0, 7) + chain.substr(15) + "\n");
    }

    // A certificate that carries a tag is no signer: the signature has none left, and neither
    // the digest check nor the chain holds.
    const ToolRun by_tagged = run({"verify", "--ca", tagged.root, path("tagged.exe")});
    EXPECT_EQ(by_tagged.code, 1);
    EXPECT_TRUE(by_tagged.out.starts_with("digest: FAILED: the Authenticode signature does not verify: ")) << by_tagged.out;
    EXPECT_NE(by_tagged.out.find("\nchain: FAILED: the Authenticode signature does not verify: "), std::string::npos)
        << by_tagged.out;
}

}  // namespace
}  // namespace brindlecove::tag_tool
