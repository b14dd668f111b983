#include "tag_tool.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fixtures/fixtures.hpp"
#include "metadata_certificate.hpp"
#include "tag/byte_cursor.hpp"
#include "tag/der.hpp"
#include "tag/pe_layout.hpp"
#include "tag/tag.hpp"
#include "tag/tag_writer.hpp"

namespace brindlecove::tag_tool {
namespace {

namespace fs = std::filesystem;
using fixtures::Bytes;

constexpr std::string_view kToken = "bce_0123456789abcdefABCDEF-_";
const std::string kProfile = std::string(fixtures::kProfileText) + "\n";
const std::string kOtherProfile =
    R"({"format":1,"agent":"vector","agent_url":"http://127.0.0.1:8080","enrollment_token":"bce_other-token-0000WXYZ"})";

Bytes read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void write_text(const fs::path& path, std::string_view text) {
    write_file(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string text_of(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

// What a run of the tool left behind.
struct ToolRun {
    int code = -1;
    std::string out;
    std::string err;
};

class TagToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("tag-tool-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        write_text(path("profile.json"), kProfile);
        write_text(path("other.json"), kOtherProfile);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path path(std::string_view name) const { return dir_ / name; }

    // Runs the tool with standard input from a file (or empty); output and error are captured.
    ToolRun run(std::vector<std::string> args, const fs::path& stdin_file = {}) {
        args.insert(args.begin(), "brindlecove-tag");
        const fs::path out = path("stdout.capture"), err = path("stderr.capture");
        Streams streams;
        streams.in = ::open(stdin_file.empty() ? "/dev/null" : stdin_file.c_str(), O_RDONLY);
        streams.out = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        streams.err = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ToolRun result;
        result.code = run_tag_tool(args, streams);
        ::close(streams.in);
        ::close(streams.out);
        ::close(streams.err);
        result.out = text_of(read_file(out));
        result.err = text_of(read_file(err));
        fs::remove(out);
        fs::remove(err);
        return result;
    }

    // Every file in the scratch folder, temporary ones included.
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(dir_)) names.push_back(entry.path().filename());
        std::ranges::sort(names);
        return names;
    }

    // A signed fixture image without a tag, and its template made by the tool.
    fs::path signed_template() {
        const Bytes certificates[] = {fixtures::plain_certificate()};
        write_file(path("signed.exe"), fixtures::signed_image(certificates));
        const ToolRun made = run({"make-template", path("signed.exe"), path("template.exe")});
        EXPECT_EQ(made.code, 0) << made.err;
        return path("template.exe");
    }

    fs::path dir_;
};

// The metadata certificate inside a signed template: the last member of the certificate set.
Bytes last_certificate(const Bytes& image) {
    auto headers = read_pe_headers(image);
    auto entry = read_certificate_entry(image, headers.value().table_start);
    auto path = read_signed_data(image, entry.value());
    auto certificates = read_children(image, path.value().certificates).value();
    const DerElement& last = certificates.back();
    return Bytes(image.begin() + static_cast<std::ptrdiff_t>(last.start), image.begin() + static_cast<std::ptrdiff_t>(last.end));
}

std::uint32_t stored_checksum(const Bytes& image) {
    const auto headers = read_pe_headers(image).value();
    std::uint32_t value = 0;
    for (std::size_t i = 4; i > 0; --i) value = (value << 8) | image.at(headers.checksum_offset + i - 1);
    return value;
}

TEST(PeChecksum, MatchesKnownSums) {
    // Words 0x0201 and 0x0003 (the odd last byte), the field at 4..7 skipped, plus the length.
    const Bytes bytes = {0x01, 0x02, 0x03, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x03};
    EXPECT_EQ(pe_checksum(bytes, 4), 0x0201u + 0x0003u + 0x0003u + 9u);
    // Carries fold back into the low 16 bits.
    const Bytes carry = {0xFF, 0xFF, 0x02, 0x00};
    EXPECT_EQ(pe_checksum(carry, 100), 0x0002u + 4u);
}

// The writer over signed layouts the reader accepts: PE32 and PE32+, and a table whose second
// Authenticode entry must come through unchanged after the first one grew.
TEST(MakeTemplate, KeepsEveryEntryAndFindsTheNewTag) {
    const Bytes certificates[] = {fixtures::plain_certificate()};
    const Bytes second = fixtures::pkcs7(certificates);
    fixtures::PeOptions pe32;
    pe32.pe32_plus = false;
    Bytes two_entries = fixtures::pe_image();
    fixtures::attach_certificate_table(
        two_entries, fixtures::certificate_table({{.content = fixtures::pkcs7(certificates)}, {.content = second}}));
    struct Case {
        const char* name;
        Bytes image;
    };
    const Case cases[] = {
        {"PE32+", fixtures::signed_image(certificates)},
        {"PE32", fixtures::signed_image(certificates, pe32)},
        {"two entries", two_entries},
    };
    const Bytes metadata = fixtures::metadata_certificate(template_tag_buffer());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto made = make_template(c.image, metadata);
        ASSERT_TRUE(made) << made.error().text();
        const auto headers = read_pe_headers(*made).value();
        EXPECT_EQ(u32_le_at(*made, headers.security_entry + 4), made->size() - headers.table_start);
        EXPECT_EQ(u32_le_at(*made, headers.checksum_offset), pe_checksum(*made, headers.checksum_offset));
        const auto first = read_certificate_entry(*made, headers.table_start).value();
        const auto location = find_tag(*made).value();
        EXPECT_TRUE(location.start > first.content_start && location.end < first.end) << "in the first entry";
        // Whatever followed the first entry follows it still, byte for byte.
        const auto old_first = read_certificate_entry(c.image, read_pe_headers(c.image).value().table_start).value();
        EXPECT_TRUE(std::ranges::equal(std::span(*made).subspan(first.padded_end),
                                       std::span(c.image).subspan(old_first.padded_end)));
        EXPECT_EQ(make_template(*made, metadata).error().message(), "executable already carries an installer tag");
    }
}

TEST_F(TagToolTest, UnsignedTemplateAppendsBufferAndTrailer) {
    const Bytes image = fixtures::pe_image();
    write_file(path("plain.exe"), image);
    const ToolRun made = run({"make-template", path("plain.exe"), path("template.exe")});
    ASSERT_EQ(made.code, 0) << made.err;
    const Bytes made_bytes = read_file(path("template.exe"));

    Bytes expected = fixtures::concat({image, fixtures::tag_buffer(""), fixtures::unsigned_trailer()});
    const auto headers = read_pe_headers(expected).value();
    fixtures::put_u32_le(expected, headers.checksum_offset, pe_checksum(expected, headers.checksum_offset));
    EXPECT_EQ(made_bytes, expected);
    EXPECT_EQ(read_profile(made_bytes).error().message(),
              "installer is not configured; download it from the enrollment dialog");
}

TEST_F(TagToolTest, SignedTemplateAddsTheMetadataCertificate) {
    const fs::path made = signed_template();
    const Bytes source = read_file(path("signed.exe"));
    const Bytes image = read_file(made);

    // The reader finds the empty tag inside the new certificate.
    const auto location = find_tag(image);
    ASSERT_TRUE(location) << location.error().text();
    EXPECT_EQ(read_profile(image).error().message(),
              "installer is not configured; download it from the enrollment dialog");
    const auto headers = read_pe_headers(image).value();
    EXPECT_GE(location->start, headers.table_start);
    EXPECT_EQ(stored_checksum(image), pe_checksum(image, headers.checksum_offset));

    // Outside the certificate table only the CheckSum and the directory's size changed.
    ASSERT_EQ(headers.table_start, read_pe_headers(source).value().table_start);
    for (std::uint64_t i = 0; i < headers.table_start; ++i) {
        const bool checksum = i >= headers.checksum_offset && i < headers.checksum_offset + 4;
        const bool size = i >= headers.security_entry + 4 && i < headers.security_entry + 8;
        if (!checksum && !size) {
            ASSERT_EQ(image[i], source[i]) << "byte " << i;
        }
    }
    const auto entry = read_certificate_entry(image, headers.table_start).value();
    EXPECT_EQ(entry.end - entry.start, image.size() - headers.table_start) << "dwLength covers the padding";
    EXPECT_EQ((entry.end - entry.start) % 8, 0u);

    // The certificate: the name, a subject key identifier, critical CA:FALSE, the tag extension.
    const Bytes der = last_certificate(image);
    const unsigned char* cursor = der.data();
    X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
    ASSERT_NE(certificate, nullptr);
    char name[128] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, name, sizeof name);
    EXPECT_STREQ(name, kMetadataCommonName);
    EXPECT_EQ(X509_check_issued(certificate, certificate), X509_V_OK);
    EXPECT_NE(X509_get0_subject_key_id(certificate), nullptr);
    int critical = -1;
    auto* constraints = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(certificate, NID_basic_constraints, &critical, nullptr));
    ASSERT_NE(constraints, nullptr);
    EXPECT_EQ(critical, 1);
    EXPECT_EQ(constraints->ca, 0);
    BASIC_CONSTRAINTS_free(constraints);
    EXPECT_EQ(X509_get_ext_count(certificate), 3);
    X509_free(certificate);
}

TEST_F(TagToolTest, StampWritesOnlyTheTagBufferAndReadsBack) {
    const fs::path made = signed_template();
    ASSERT_EQ(run({"stamp", made, path("profile.json"), path("one.exe")}).code, 0);
    ASSERT_EQ(run({"stamp", made, path("other.json"), path("other.exe")}).code, 0);
    ASSERT_EQ(run({"stamp", path("other.exe"), path("profile.json"), path("restamped.exe")}).code, 0);
    ASSERT_EQ(run({"stamp", made, path("profile.json"), path("two.exe")}).code, 0);

    const Bytes template_bytes = read_file(made);
    const Bytes one = read_file(path("one.exe"));
    EXPECT_EQ(one, read_file(path("two.exe"))) << "the same profile gives the same bytes";
    EXPECT_EQ(one, read_file(path("restamped.exe"))) << "stamping a prepared copy again";

    const auto profile = read_profile(one);
    ASSERT_TRUE(profile) << profile.error().text();
    EXPECT_EQ(profile->enrollment_token, kToken);
    EXPECT_EQ(read_profile(read_file(path("other.exe")))->agent, AgentKind::Vector);

    // Only the length and the text differ from the template; the rest of the buffer stays zero.
    const auto tag = find_tag(template_bytes).value();
    const std::string encoded = Profile::encode(*profile).value();
    ASSERT_EQ(one.size(), template_bytes.size());
    for (std::uint64_t i = 0; i < one.size(); ++i) {
        const bool written = i >= tag.start + kTagLengthOffset && i < tag.start + kTagProfileOffset + encoded.size();
        if (!written) {
            ASSERT_EQ(one[i], template_bytes[i]) << "byte " << i;
        }
    }
    EXPECT_EQ(text_of(Bytes(one.begin() + static_cast<std::ptrdiff_t>(tag.start + kTagProfileOffset),
                            one.begin() + static_cast<std::ptrdiff_t>(tag.start + kTagProfileOffset + encoded.size()))),
              encoded);
}

TEST_F(TagToolTest, StampStreamsThroughStandardInputAndOutput) {
    const fs::path made = signed_template();
    ASSERT_EQ(run({"stamp", made, path("profile.json"), path("file.exe")}).code, 0);

    const ToolRun from_stdin = run({"stamp", "-", path("profile.json"), "-"}, made);
    ASSERT_EQ(from_stdin.code, 0) << from_stdin.err;
    EXPECT_EQ(from_stdin.out, text_of(read_file(path("file.exe"))));

    const ToolRun profile_from_stdin = run({"stamp", made, "-", "-"}, path("profile.json"));
    ASSERT_EQ(profile_from_stdin.code, 0) << profile_from_stdin.err;
    EXPECT_EQ(profile_from_stdin.out, from_stdin.out);

    const ToolRun both = run({"stamp", "-", "-", "-"}, made);
    EXPECT_EQ(both.code, 1);
    EXPECT_EQ(both.out, "");
}

TEST_F(TagToolTest, ShowMasksTheToken) {
    const fs::path made = signed_template();
    ASSERT_EQ(run({"stamp", made, path("profile.json"), path("copy.exe")}).code, 0);

    const ToolRun text = run({"show", path("copy.exe")});
    EXPECT_EQ(text.code, 0);
    EXPECT_EQ(text.out,
              "agent: telegraf (Telegraf)\nmode: enroll\nagent_url: https://brindlecove.example:8443/agent\n"
              "enrollment_token: bce_...EF-_\n");
    const std::string json_text =
        R"({"agent":"telegraf","agent_url":"https://brindlecove.example:8443/agent","enrollment_token":"bce_...EF-_","format":1,"mode":"enroll"})"
        "\n";
    // The short forms and the ones only the full parser takes give the same answer.
    const std::vector<std::string> json_forms[] = {{"show", "--json", path("copy.exe")},
                                                   {"show", path("copy.exe"), "--json"},
                                                   {"show", "--json", "--", path("copy.exe")}};
    for (const auto& form : json_forms) {
        SCOPED_TRACE(form[1] + " " + form[2]);
        const ToolRun json = run(form);
        EXPECT_EQ(json.code, 0);
        EXPECT_EQ(json.out, json_text);
    }
    EXPECT_EQ(run({"show", "--", path("copy.exe")}).out, text.out);

    const ToolRun unconfigured = run({"show", made});
    EXPECT_EQ(unconfigured.code, 1);
    EXPECT_EQ(unconfigured.out, "");
    EXPECT_EQ(unconfigured.err,
              "brindlecove-tag: installer template: installer is not configured; download it from the enrollment dialog\n");
}

TEST_F(TagToolTest, ClearGivesTheBytesOfClearProfile) {
    const fs::path made = signed_template();
    ASSERT_EQ(run({"stamp", made, path("profile.json"), path("copy.exe")}).code, 0);
    ASSERT_EQ(run({"clear", path("copy.exe"), path("cleared.exe")}).code, 0);
    const Bytes cleared = read_file(path("cleared.exe"));
    EXPECT_EQ(cleared, clear_profile(read_file(path("copy.exe"))).value());
    EXPECT_EQ(cleared, read_file(made));
}

TEST_F(TagToolTest, RefusedInputLeavesNoOutput) {
    const Bytes certificates[] = {fixtures::plain_certificate()};
    const Bytes signed_bytes = fixtures::signed_image(certificates);
    const Bytes truncated(signed_bytes.begin(), signed_bytes.begin() + 160);  // cut inside the optional header
    Bytes not_last = signed_bytes;
    not_last.resize(not_last.size() + 8, 0);
    write_file(path("trailer.exe"), fixtures::concat({fixtures::pe_image(), fixtures::unsigned_trailer()}));
    write_file(path("truncated.exe"), truncated);
    write_file(path("not-last.exe"), not_last);
    write_file(path("signed.exe"), signed_bytes);
    write_file(path("unsigned-template.exe"), fixtures::unsigned_image_with_profile(""));
    write_file(path("signed-template.exe"), fixtures::signed_image_with_profile(""));
    write_text(path("bad-token.json"),
               R"({"format":1,"agent":"telegraf","agent_url":"https://a.example","enrollment_token":"bce_short"})");
    write_text(path("http.json"),
               R"({"format":1,"agent":"telegraf","agent_url":"http://a.example","enrollment_token":"bce_0123456789ab"})");
    write_text(path("profile-token.json"), kProfile);

    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string message;
    };
    const std::string out = path("out.exe");
    const Case cases[] = {
        {"unsigned file with a trailer already", {"make-template", path("trailer.exe"), out},
         "installer template: executable already ends with an unsigned installer trailer"},
        {"template of an unsigned template", {"make-template", path("unsigned-template.exe"), out},
         "installer template: executable already carries an installer tag"},
        {"template of a signed template", {"make-template", path("signed-template.exe"), out},
         "installer template: executable already carries an installer tag"},
        {"truncated PE", {"make-template", path("truncated.exe"), out}, "installer template: truncated PE header"},
        {"certificate table not last", {"make-template", path("not-last.exe"), out},
         "installer template: certificate table must end the signed executable"},
        {"stamp into an executable without a tag", {"stamp", path("signed.exe"), path("profile.json"), out},
         "installer template: no Brindlecove tag; use a prepared installer template"},
        {"profile with a bad token", {"stamp", path("signed-template.exe"), path("bad-token.json"), out},
         "invalid enrollment token"},
        {"profile with plain HTTP", {"stamp", path("signed-template.exe"), path("http.json"), out},
         "agent listener must be an HTTPS URL without credentials, query or fragment (HTTP is allowed on loopback)"},
        {"show an executable without a tag", {"show", path("signed.exe")},
         "installer template: no Brindlecove tag; use a prepared installer template"},
        {"clear an executable without a tag", {"clear", path("signed.exe"), out},
         "installer template: no Brindlecove tag; use a prepared installer template"},
        {"missing input", {"clear", path("absent.exe"), out},
         "opening " + path("absent.exe").string() + ": No such file or directory (os error 2)"},
    };
    const auto before = files();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ToolRun result = run(c.args);
        EXPECT_EQ(result.code, 1);
        EXPECT_EQ(result.err, "brindlecove-tag: " + c.message + "\n");
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(files(), before) << "nothing written, no temporary file left";
    }

    // An output folder that does not exist: nothing is created.
    const std::string missing = path("no/such/folder/out.exe");
    const ToolRun result = run({"stamp", path("signed-template.exe"), path("profile.json"), missing});
    EXPECT_EQ(result.code, 1);
    EXPECT_EQ(result.err, "brindlecove-tag: creating " + missing + ": No such file or directory (os error 2)\n");
    EXPECT_EQ(files(), before);
    EXPECT_EQ(result.err.find(kToken), std::string::npos);
}

TEST_F(TagToolTest, UsageErrorsExitWithTwo) {
    const std::vector<std::string> cases[] = {
        {},
        {"frobnicate"},
        {"stamp", "a", "b"},
        {"show"},
        {"make-template", "a", "b", "c"},
        {"show", "--yaml", "x"},
        {"show", "a", "b"},
        {"show", "--json"},
        {"show", "-x"}};
    for (const auto& args : cases) {
        SCOPED_TRACE(args.empty() ? "(none)" : args.front());
        const ToolRun result = run(args);
        EXPECT_EQ(result.code, 2);
        EXPECT_NE(result.err, "");
        EXPECT_EQ(result.out, "");
    }
    const ToolRun help = run({"--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.out.find("make-template"), std::string::npos);
}

}  // namespace
}  // namespace brindlecove::tag_tool
