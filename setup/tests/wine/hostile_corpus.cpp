// Native helper of the Wine tests: the corpus of hostile installer tags and profiles.
//
//   hostile_corpus generate DIR            writes one file per case and DIR/cases.tsv
//                                          (file, carrier, expected message); every case is
//                                          checked against the tag library before it is written
//   hostile_corpus apply CARRIER CASE IN OUT
//                                          puts a case into a copy of the executable IN
//
// Carriers: profile-signed / profile-unsigned (the file is a profile text, stamped the way the
// server stamps it), table (the file is a whole certificate table), table-cut (the same, with the
// end of the file lost), tail (the file is appended to an image without a certificate table).
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures/fixtures.hpp"
#include "tag/tag.hpp"

namespace {

using namespace brindlecove::fixtures;

constexpr std::size_t kCutBytes = 24;

Bytes read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_all(const std::string& path, std::span<const std::uint8_t> bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

Bytes apply(const std::string& carrier, const Bytes& payload, const Bytes& image) {
    const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
    if (carrier == "profile-signed") return prepare_signed(image, text);
    if (carrier == "profile-unsigned") return prepare_unsigned(image, text);
    Bytes copy = image;
    if (carrier == "table" || carrier == "table-cut") {
        attach_certificate_table(copy, payload);
        if (carrier == "table-cut") copy.resize(copy.size() - kCutBytes);
        return copy;
    }
    if (carrier == "tail") {
        copy.insert(copy.end(), payload.begin(), payload.end());
        return copy;
    }
    throw std::invalid_argument("unknown carrier " + carrier);
}

struct Case {
    std::string file;
    std::string carrier;
    Bytes payload;
    std::string expected;  // the error's text, as the setup prints it after "Setup failed: "
};

// ---- building blocks --------------------------------------------------------------------------

const std::string kToken = "bce_hostile_corpus_token_01";
const std::string kUrl = "https://brindlecove.example:8443/agent";

std::string profile(const std::string& url, const std::string& token = kToken, const std::string& extra = "") {
    return R"({"format":1,"agent":"telegraf",)" + extra + R"("agent_url":")" + url + R"(","enrollment_token":")" + token +
           R"("})";
}

Bytes text_bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes table_of(const Bytes& content) { return certificate_table({WinCertificate{.content = content}}); }

Bytes tagged_pkcs7(std::string_view profile_text) {
    const Bytes certificates[] = {plain_certificate(), metadata_certificate(tag_buffer(profile_text))};
    return pkcs7(certificates);
}

// A DER element written with the given raw length bytes instead of a minimal length.
Bytes with_length(std::uint8_t tag, Bytes length, const Bytes& value) {
    Bytes out{tag};
    out.insert(out.end(), length.begin(), length.end());
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

const Bytes kDataOid = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
const Bytes kSha256Oid = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
// SPC_NESTED_SIGNATURE_OBJID 1.3.6.1.4.1.311.2.4.1: where Authenticode keeps further signatures.
const Bytes kNestedSignatureOid = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x04, 0x01};

// SignedData with the given certificates and one signer whose unsigned attributes hold a
// nested signature.
Bytes signed_data_with_nested(std::span<const Bytes> certificates, const Bytes& nested) {
    const Bytes signer = sequence({
        integer(1),
        sequence({sequence({}), integer(7)}),
        sequence({oid(kSha256Oid)}),
        sequence({oid(kSha256Oid)}),
        octet_string(Bytes(64, 0x5C)),
        der(0xA1, {sequence({oid(kNestedSignatureOid), set_of({nested})})}),
    });
    return sequence({integer(1), set_of({sequence({oid(kSha256Oid)})}), sequence({oid(kDataOid)}),
                     der_of(0xA0, certificates), set_of({signer})});
}

std::vector<Case> cases() {
    const std::string kBadUrl = "invalid agent listener URL";
    const std::string kUrlShape =
        "agent listener must be an HTTPS URL without credentials, query or fragment (HTTP is allowed on loopback)";
    const std::string kInvalid = "invalid installer profile";
    const std::string kTemplate = "installer template: ";
    const std::string kNoTag = kTemplate + "no Brindlecove tag; use a prepared installer template";
    std::vector<Case> out;
    const auto add = [&](std::string file, std::string carrier, Bytes payload, std::string expected) {
        out.push_back({std::move(file), std::move(carrier), std::move(payload), std::move(expected)});
    };
    const auto add_profile = [&](std::string file, const std::string& text, std::string expected) {
        add(std::move(file), "profile-signed", text_bytes(text), std::move(expected));
    };

    // ---- profile text: JSON ----
    const std::string valid = profile(kUrl);
    add_profile("profile-truncated.json", valid.substr(0, 40), kInvalid);
    add_profile("profile-duplicate-member.json", R"({"format":1,"format":1,)" + valid.substr(12), kInvalid);
    add_profile("profile-duplicate-url.json",
                profile(kUrl, kToken, R"("agent_url":"https://other.example/",)"), kInvalid);
    add_profile("profile-overlong-format.json", R"({"format":)" + std::string(400, '9') + valid.substr(11), kInvalid);
    add_profile("profile-format-over-32-bits.json", R"({"format":4294967297)" + valid.substr(11), kInvalid);
    add_profile("profile-format-leading-zero.json", R"({"format":01)" + valid.substr(11), kInvalid);
    add_profile("profile-format-exponent.json", R"({"format":1e0)" + valid.substr(11), kInvalid);
    add_profile("profile-format-negative-zero.json", R"({"format":-0)" + valid.substr(11), kInvalid);
    add_profile("profile-deep-nesting.json", R"({"format":)" + std::string(5000, '['), kInvalid);
    add_profile("profile-too-large.json", valid + std::string(12289 - valid.size(), ' '),
                "installer profile is too large");
    add_profile("profile-byte-order-mark.json", "\xEF\xBB\xBF" + valid, kInvalid);
    add_profile("profile-zero-byte.json", valid + std::string(1, '\0') + "{}", kInvalid);
    add_profile("profile-overlong-utf8.json", profile(kUrl + "\xC0\xAF"), kInvalid);
    add_profile("profile-lone-surrogate.json", profile(kUrl + "\\ud800"), kInvalid);
    add_profile("profile-array-form.json", R"([1,"telegraf","enroll",")" + kUrl + R"(",")" + kToken + R"("])",
                kInvalid);
    add_profile("profile-unknown-member.json", profile(kUrl, kToken, R"("Agent":"vector",)"), kInvalid);
    add_profile("profile-format-2.json", R"({"format":2)" + valid.substr(11), "unsupported installer profile format");
    add_profile("profile-class-vector.json",
                R"({"format":1,"agent":"vector","mode":"class","agent_url":")" + kUrl + R"(","enrollment_token":")" +
                    kToken + R"("})",
                "class mode is supported only for Telegraf");
    add("profile-unsigned-format-2.json", "profile-unsigned", text_bytes(R"({"format":2)" + valid.substr(11)),
        "unsupported installer profile format");

    // ---- profile text: the agent URL ----
    add_profile("url-right-to-left-override.json", profile("https://evil.example/\xE2\x80\xAE" "elpmaxe.teelf//:sptth"), kBadUrl);
    add_profile("url-zero-width-space-in-host.json", profile("https://fleet\xE2\x80\x8B.example/"), kBadUrl);
    add_profile("url-language-tag.json", profile("https://fleet.example/\xF3\xA0\x80\x81"), kBadUrl);
    add_profile("url-byte-order-mark.json", profile("https://fleet.example/\xEF\xBB\xBF"), kBadUrl);
    add_profile("url-http-public.json", profile("http://fleet.example/"), kUrlShape);
    add_profile("url-http-127-0-0-2.json", profile("http://127.0.0.2/"), kUrlShape);
    add_profile("url-http-localhost-dot.json", profile("http://localhost./"), kUrlShape);
    add_profile("url-credentials.json", profile("https://user:pass@fleet.example/"), kUrlShape);
    add_profile("url-empty-query.json", profile("https://fleet.example/?"), kUrlShape);
    add_profile("url-empty-fragment.json", profile("https://fleet.example/#"), kUrlShape);
    add_profile("url-percent.json", profile("https://fleet.example/%2e%2e/"), kUrlShape);
    add_profile("url-backslash.json", profile("https://fleet.example\\\\agent"), kUrlShape);
    add_profile("url-no-break-space.json", profile("https://fleet.example/\xC2\xA0"), kUrlShape);
    add_profile("url-port-overflow.json", profile("https://fleet.example:65536/"), kBadUrl);
    add_profile("url-ipv4-overflow.json", profile("https://4294967296/"), kBadUrl);
    add_profile("url-unclosed-ipv6.json", profile("https://[::1/"), kBadUrl);
    add_profile("url-forbidden-host-code-point.json", profile("https://fleet<example/"), kBadUrl);
    add_profile("url-punycode-label-not-ascii.json", profile("https://xn--te\xC5\xA1la.example/"), kBadUrl);
    add_profile("url-bidi-rule.json", profile("https://\xD9\x8A" "a.example/"), kBadUrl);
    add_profile("url-scheme-relative.json", profile("//fleet.example/"), kBadUrl);
    add_profile("token-non-ascii.json", profile(kUrl, "bce_token_\xC3\xA4_abcdef"), "invalid enrollment token");
    add_profile("token-too-long.json", profile(kUrl, "bce_" + std::string(4093, 'a')), "invalid enrollment token");

    // ---- the certificate table and its DER ----
    // Where the fault lies before the tag would be looked for, a signature without one keeps the
    // file small.
    const Bytes plain[] = {plain_certificate()};
    const Bytes valid_pkcs7 = pkcs7(plain);
    const Bytes inner(valid_pkcs7.begin() + 2 + (valid_pkcs7[1] & 0x7F), valid_pkcs7.end());  // after tag and length
    add("der-indefinite-length.bin", "table", table_of(concat({Bytes{0x30, 0x80}, inner, Bytes{0x00, 0x00}})),
        kTemplate + "invalid DER length");
    add("der-non-minimal-length.bin", "table", table_of(with_length(0x30, {0x81, 0x05}, Bytes(5, 0x05))),
        kTemplate + "non-minimal DER length");
    add("der-length-leading-zero.bin", "table", table_of(with_length(0x30, {0x82, 0x00, 0x85}, Bytes(0x85, 0x05))),
        kTemplate + "invalid DER length");
    add("der-five-length-bytes.bin", "table", table_of(with_length(0x30, {0x85, 0x01, 0, 0, 0, 0}, {})),
        kTemplate + "invalid DER length");
    add("der-length-past-the-end.bin", "table", table_of(with_length(0x30, {0x84, 0x7F, 0xFF, 0xFF, 0xFF}, {})),
        kTemplate + "DER value out of bounds");
    add("der-child-past-its-parent.bin", "table",
        table_of(sequence({with_length(0x06, {0x7F}, kDataOid)})), kTemplate + "DER value out of bounds");
    add("der-length-missing.bin", "table", table_of(Bytes{0x30}), kTemplate + "truncated DER length");
    {
        std::vector<Bytes> many(300, Bytes{0x05, 0x00});
        const Bytes certificates = der_of(0xA0, many);
        const Bytes content = content_info(sequence({integer(1), set_of({}), sequence({oid(kDataOid)}), certificates,
                                                      set_of({})}));
        add("der-too-many-fields.bin", "table", table_of(content), kTemplate + "too many DER fields");
    }
    {
        Bytes table = table_of(valid_pkcs7);
        put_u32_le(table, 0, static_cast<std::uint32_t>(table.size() + 8));
        add("wincert-length-past-the-table.bin", "table", table, kTemplate + "invalid WIN_CERTIFICATE length");
        put_u32_le(table, 0, 4);
        add("wincert-length-too-short.bin", "table", table, kTemplate + "invalid WIN_CERTIFICATE length");
    }
    {
        Bytes odd = valid_pkcs7;
        while ((8 + odd.size()) % 8 == 0) odd.push_back(0x00);  // so that the entry needs padding
        Bytes table = table_of(odd);
        table.back() = 0x01;
        add("wincert-padding-not-zero.bin", "table", table, kTemplate + "invalid certificate alignment padding");
    }
    add("wincert-no-authenticode.bin", "table",
        certificate_table({WinCertificate{.revision = 0x0100, .content = valid_pkcs7}}),
        kTemplate + "missing Authenticode signature");
    add("pkcs7-not-signed-data.bin", "table", table_of(sequence({oid(kDataOid), der(0xA0, {sequence({})})})),
        kTemplate + "not PKCS#7 signed data");
    add("pkcs7-trailing-bytes.bin", "table", table_of(concat({valid_pkcs7, Bytes{0x05, 0x00}})),
        kTemplate + "invalid signed-data envelope");
    add("pkcs7-no-certificates.bin", "table",
        table_of(content_info(sequence({integer(1), set_of({}), sequence({oid(kDataOid)}), set_of({})}))),
        kTemplate + "missing PKCS#7 certificates");
    {
        const Bytes tagged[] = {metadata_certificate(tag_buffer(valid))};
        add("pkcs7-tag-only-in-nested-signature.bin", "table",
            table_of(content_info(signed_data_with_nested(plain, pkcs7(tagged)))), kNoTag);
        const Bytes two[] = {metadata_certificate(tag_buffer(valid)),
                             metadata_certificate(tag_buffer(profile("https://other.example/")))};
        add("pkcs7-two-tags.bin", "table", table_of(pkcs7(two)), kTemplate + "ambiguous installer tags");
        add("wincert-two-signatures-with-tags.bin", "table",
            certificate_table({WinCertificate{.content = tagged_pkcs7(valid)},
                               WinCertificate{.content = tagged_pkcs7(profile("https://other.example/"))}}),
            kTemplate + "ambiguous installer tags");
    }
    {
        const Bytes bad_extensions = certificate_from_tbs(der_of(0x30, [] {
            std::vector<Bytes> fields = tbs_fields();
            fields.push_back(der(0xA3, {sequence({}), sequence({})}));
            return fields;
        }()));
        const Bytes certificates[] = {bad_extensions};
        add("x509-two-extension-lists.bin", "table", table_of(pkcs7(certificates)),
            kTemplate + "invalid X.509 extensions");
        const Bytes not_a_certificate[] = {integer(5)};
        add("x509-not-a-sequence.bin", "table", table_of(pkcs7(not_a_certificate)),
            kTemplate + "invalid X.509 certificate");
    }
    {
        const Bytes huge[] = {metadata_certificate(tag_buffer_with_length(0xFFFFFFFF, valid))};
        add("tag-length-huge.bin", "table", table_of(pkcs7(huge)), kTemplate + "invalid installer profile length");
        const Bytes past[] = {metadata_certificate(tag_buffer_with_length(static_cast<std::uint32_t>(valid.size() + 40),
                                                                          valid))};
        add("tag-length-past-the-text.bin", "table", table_of(pkcs7(past)), kInvalid);
        Bytes short_buffer = tag_buffer(valid);
        short_buffer.pop_back();
        const Bytes short_tag[] = {certificate({tag_extension(short_buffer)})};
        add("tag-buffer-one-byte-short.bin", "table", table_of(pkcs7(short_tag)), kNoTag);
    }
    add("table-cut-short.bin", "table-cut", table_of(valid_pkcs7),
        kTemplate + "certificate table must end the signed executable");

    // ---- the unsigned carrier ----
    add("unsigned-no-magic.bin", "tail", concat({Bytes(kTagBufferBytes, 0), unsigned_trailer()}), kNoTag);
    add("unsigned-length-huge.bin", "tail", concat({tag_buffer_with_length(20000, valid), unsigned_trailer()}),
        kTemplate + "invalid installer profile length");
    return out;
}

int generate(const std::string& dir) {
    std::string manifest = "# file\tcarrier\texpected message (after \"Setup failed: \")\n";
    int problems = 0;
    for (const Case& c : cases()) {
        // The same case in a small image built by the fixtures must give the same message.
        const Bytes image = apply(c.carrier, c.payload, pe_image());
        const auto profile_read = brindlecove::read_profile(image);
        const std::string got = profile_read ? std::string("(accepted)") : profile_read.error().text();
        if (got != c.expected) {
            std::fprintf(stderr, "%s: expected [%s], the tag library gives [%s]\n", c.file.c_str(), c.expected.c_str(),
                         got.c_str());
            ++problems;
        }
        write_all(dir + "/" + c.file, c.payload);
        manifest += c.file + "\t" + c.carrier + "\t" + c.expected + "\n";
    }
    write_all(dir + "/cases.tsv", text_bytes(manifest));
    return problems == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (args.size() == 2 && args[0] == "generate") return generate(args[1]);
        if (args.size() == 5 && args[0] == "apply") {
            write_all(args[4], apply(args[1], read_all(args[2]), read_all(args[3])));
            return 0;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "hostile_corpus: %s\n", e.what());
        return 1;
    }
    std::fprintf(stderr, "usage: hostile_corpus generate DIR | apply CARRIER CASE IN OUT\n");
    return 2;
}
