/*
 * Exercises the tool mostly in process: the fixture's run() calls run_tag_tool with descriptors
 * opened on files and hands back the exit code and both outputs. Results are checked against
 * fixture images, the tag readers and a checksum computed separately here, so that the writer is
 * not measured by itself. OutputFile and InputFile are also driven directly, for file modes,
 * copying and memory use. Whatever may kill the process, block it or change its limits runs in a
 * forked child that reports through its exit status. Each TagToolTest has its own scratch folder,
 * and many compare its listing before and after to show that nothing was left behind.
 */
#include "tag_tool.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "file_io.hpp"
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

// The token inside the fixture profile. Its last four characters are why show is expected to print
// bce_...EF-_ for it.
constexpr std::string_view kToken = "bce_0123456789abcdefABCDEF-_";
// The newline makes this look like an ordinary text file. stamp decodes the profile and writes its
// own encoding, so the newline does not reach the image.
const std::string kProfile = std::string(fixtures::kProfileText) + "\n";
// Differs from kProfile in agent, address and token, and leaves out "mode". Plain HTTP is accepted
// here because the address is loopback.
const std::string kOtherProfile =
    R"({"format":1,"agent":"vector","agent_url":"http://127.0.0.1:8080","enrollment_token":"bce_other-token-0000WXYZ"})";

// A file that cannot be opened reads as empty, so a test that expects empty content has to check
// the exit code or the file's existence as well.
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

// Comparing text instead of bytes makes a failed expectation print readable strings.
std::string text_of(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

// What a run of the tool left behind.
struct ToolRun {
    // Not one of the tool's exit codes, so a result that was never filled in cannot pass for one.
    int code = -1;
    std::string out;
    std::string err;
};

class TagToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep tests that run side by side apart. Forked children
        // inherit dir_ and so work in their parent's folder.
        dir_ = fs::temp_directory_path() / ("tag-tool-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A crashed earlier run may have left a folder of the same name; its files would spoil the
        // listings.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        write_text(path("profile.json"), kProfile);
        write_text(path("other.json"), kOtherProfile);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path path(std::string_view name) const { return dir_ / name; }

    // Runs the tool with standard input from a file (or empty); output and error are captured.
    ToolRun run(std::vector<std::string> args, const fs::path& stdin_file = {}) {
        // The tool expects the program name first: the command is looked up at index 1.
        args.insert(args.begin(), "brindlecove-tag");
        // The captures lie in the scratch folder itself, which is why they are removed again below
        // before anything is listed.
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
        // Tests compare files() from before and after a run, so the captures must be gone by the
        // time run() returns.
        fs::remove(out);
        fs::remove(err);
        return result;
    }

    // Every file in the scratch folder, temporary ones included.
    std::vector<std::string> files() const {
        // Directory order is unspecified; sorting makes two listings comparable with ==. Names
        // come without their folder, and subfolders are listed too.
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
        // EXPECT instead of ASSERT: a fatal assertion returns without a value, which a function
        // returning a path cannot do.
        EXPECT_EQ(made.code, 0) << made.err;
        return path("template.exe");
    }

    fs::path dir_;
};

// The metadata certificate inside a signed template: the last member of the certificate set.
Bytes last_certificate(const Bytes& image) {
    // Goes down the layers in order: headers, first table entry, signed data, certificate set,
    // last child. Each layer supplies the offset the next one needs.
    auto headers = read_pe_headers(image);
    auto entry = read_certificate_entry(image, headers.value().table_start);
    auto path = read_signed_data(image, entry.value());
    auto certificates = read_children(image, path.value().certificates).value();
    // back() needs a set that is not empty, which holds for an image that make-template has worked
    // on. The element's offsets count from the start of the image, so they can cut it directly.
    const DerElement& last = certificates.back();
    return Bytes(image.begin() + static_cast<std::ptrdiff_t>(last.start), image.begin() + static_cast<std::ptrdiff_t>(last.end));
}

std::uint32_t stored_checksum(const Bytes& image) {
    const auto headers = read_pe_headers(image).value();
    std::uint32_t value = 0;
    // Reads from the highest byte down to undo the little-endian order: 45 23 01 00 is taken as
    // 00, 01, 23, 45 and gives 0x00012345.
    for (std::size_t i = 4; i > 0; --i) value = (value << 8) | image.at(headers.checksum_offset + i - 1);
    return value;
}

// The image checksum computed here, apart from the writer's code: the words summed whole, then
// folded, then the length added.
std::uint32_t reference_checksum(const Bytes& image) {
    const std::size_t field = read_pe_headers(image).value().checksum_offset;
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < image.size(); i += 2) {
        // The CheckSum field does not count towards its own sum. Skipping by word start works
        // because the field's offset is even: a field at 0x98 skips the words at 0x98 and 0x9A.
        if (i >= field && i < field + 4) continue;
        // An image of odd length ends in half a word, whose missing high byte counts as zero.
        const std::uint64_t high = i + 1 < image.size() ? image[i + 1] : 0;
        sum += image[i] | (high << 8);
    }
    while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
    // The length is added after folding, so the result may exceed 16 bits. It also means an image
    // must have its final size before this is called.
    return static_cast<std::uint32_t>(sum + image.size());
}

TEST(PeChecksum, MatchesKnownSums) {
    // Words 0x0201 and 0x0003 (the odd last byte), the field at 4..7 skipped, plus the length.
    const Bytes bytes = {0x01, 0x02, 0x03, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x03};
    // The words add up to 0x0207, which needs no folding, and the nine bytes of length make
    // 0x0210.
    EXPECT_EQ(pe_checksum(bytes, 4), 0x0201u + 0x0003u + 0x0003u + 9u);
    // Carries fold back into the low 16 bits.
    const Bytes carry = {0xFF, 0xFF, 0x02, 0x00};
    // 0xFFFF + 0x0002 is 0x10001, which folds to 0x0001 + 1 = 2; the length makes it 6. The field
    // offset of 100 lies past the end, so no word is skipped.
    EXPECT_EQ(pe_checksum(carry, 100), 0x0002u + 4u);
}

// The writer over signed layouts the reader accepts: PE32 and PE32+, and a table whose second
// Authenticode entry must come through unchanged after the first one grew.
TEST(MakeTemplate, KeepsEveryEntryAndFindsTheNewTag) {
    const Bytes certificates[] = {fixtures::plain_certificate()};
    const Bytes second = fixtures::pkcs7(certificates);
    fixtures::PeOptions pe32;
    pe32.pe32_plus = false;
    // Built by hand, since signed_image gives the other cases their table. Here the growing first
    // entry has to push a second one along.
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
    // Made by the fixtures, not the certificate linked into the tool, so this test depends on
    // make_template alone.
    const Bytes metadata = fixtures::metadata_certificate(template_tag_buffer());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto made = make_template(c.image, metadata);
        ASSERT_TRUE(made) << made.error().text();
        const auto headers = read_pe_headers(*made).value();
        // The second half of the security directory entry is the table's size. It must reach
        // exactly to the end of the file, or the grown table would be cut off or run past it.
        EXPECT_EQ(u32_le_at(*made, headers.security_entry + 4), made->size() - headers.table_start);
        EXPECT_EQ(stored_checksum(*made), reference_checksum(*made));
        const auto first = read_certificate_entry(*made, headers.table_start).value();
        const auto location = find_tag(*made).value();
        // The tag has to lie strictly inside the first entry's content; a buffer merely appended
        // after the entry would fail here.
        EXPECT_TRUE(location.start > first.content_start && location.end < first.end) << "in the first entry";
        // Whatever followed the first entry follows it still, byte for byte.
        const auto old_first = read_certificate_entry(c.image, read_pe_headers(c.image).value().table_start).value();
        // The two-entry case gives this comparison its weight. Each side is cut at its own
        // padded_end, because the first entry is longer in the template than in its source.
        EXPECT_TRUE(std::ranges::equal(std::span(*made).subspan(first.padded_end),
                                       std::span(c.image).subspan(old_first.padded_end)));
        // A second pass over its own result must be refused, or a file could end up with two tags.
        // message() is the text without the "installer template: " that the tool prints before it.
        EXPECT_EQ(make_template(*made, metadata).error().message(), "executable already carries an installer tag");
    }
}

TEST_F(TagToolTest, UnsignedTemplateAppendsBufferAndTrailer) {
    const Bytes image = fixtures::pe_image();
    write_file(path("plain.exe"), image);
    const ToolRun made = run({"make-template", path("plain.exe"), path("template.exe")});
    ASSERT_EQ(made.code, 0) << made.err;
    const Bytes made_bytes = read_file(path("template.exe"));

    // The layout is spelled out independently: the untouched image, an empty buffer, then the
    // trailer, with nothing in between.
    Bytes expected = fixtures::concat({image, fixtures::tag_buffer(""), fixtures::unsigned_trailer()});
    const auto headers = read_pe_headers(expected).value();
    // Computed after the parts are joined, since the added bytes and the new length both count.
    // The old CheckSum still in the field does no harm, because the sum skips it.
    fixtures::put_u32_le(expected, headers.checksum_offset, reference_checksum(expected));
    EXPECT_EQ(made_bytes, expected);
    // An empty tag is found, yet reads as "not configured". That is how a template differs from an
    // executable with no tag, which gets another message.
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
    // Lying at or after the table's start places the tag outside the bytes that the Authenticode
    // hash covers.
    EXPECT_GE(location->start, headers.table_start);
    EXPECT_EQ(stored_checksum(image), reference_checksum(image));

    // Outside the certificate table only the CheckSum and the directory's size changed.
    ASSERT_EQ(headers.table_start, read_pe_headers(source).value().table_start);
    // With the table at the same offset in both files, everything before it can be compared
    // position by position. ASSERT stops at the first difference instead of printing thousands.
    for (std::uint64_t i = 0; i < headers.table_start; ++i) {
        const bool checksum = i >= headers.checksum_offset && i < headers.checksum_offset + 4;
        // Only the size half of the directory entry is exempt. Its first four bytes, the table's
        // offset, must stay as they were.
        const bool size = i >= headers.security_entry + 4 && i < headers.security_entry + 8;
        if (!checksum && !size) {
            ASSERT_EQ(image[i], source[i]) << "byte " << i;
        }
    }
    const auto entry = read_certificate_entry(image, headers.table_start).value();
    EXPECT_EQ(entry.end - entry.start, image.size() - headers.table_start) << "dwLength covers the padding";
    // Certificate table entries are aligned to eight bytes.
    EXPECT_EQ((entry.end - entry.start) % 8, 0u);

    // The certificate: the name, a subject key identifier, critical CA:FALSE, the tag extension.
    const Bytes der = last_certificate(image);
    // d2i_X509 moves the pointer it is given past what it read, so it gets a copy and der stays
    // usable.
    const unsigned char* cursor = der.data();
    X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
    ASSERT_NE(certificate, nullptr);
    char name[128] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, name, sizeof name);
    EXPECT_STREQ(name, kMetadataCommonName);
    // Passing the certificate as both issuer and subject checks that it names itself as issuer.
    // This call does not verify the signature.
    EXPECT_EQ(X509_check_issued(certificate, certificate), X509_V_OK);
    EXPECT_NE(X509_get0_subject_key_id(certificate), nullptr);
    // OpenSSL sets this to 1 for a critical extension, 0 for one that is not, and a negative value
    // if the extension is absent or repeated.
    int critical = -1;
    auto* constraints = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(certificate, NID_basic_constraints, &critical, nullptr));
    ASSERT_NE(constraints, nullptr);
    EXPECT_EQ(critical, 1);
    EXPECT_EQ(constraints->ca, 0);
    BASIC_CONSTRAINTS_free(constraints);
    // The key identifier, the basic constraints and the tag extension make three; a further
    // extension would show up here.
    EXPECT_EQ(X509_get_ext_count(certificate), 3);
    X509_free(certificate);
}

TEST_F(TagToolTest, StampWritesOnlyTheTagBufferAndReadsBack) {
    const fs::path made = signed_template();
    ASSERT_EQ(run({"stamp", made, path("profile.json"), path("one.exe")}).code, 0);
    ASSERT_EQ(run({"stamp", made, path("other.json"), path("other.exe")}).code, 0);
    // Starts from a copy that already holds another profile. Nothing of that one may survive, so
    // the result has to equal a copy stamped straight from the template.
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

    // Only the length, the text and the CheckSum differ from the template; the rest of the buffer
    // stays zero.
    const auto tag = find_tag(template_bytes).value();
    // Encoding the profile read back gives the text the tool must have written, and its size tells
    // where the changed range ends.
    const std::string encoded = Profile::encode(*profile).value();
    const auto field = read_pe_headers(one).value().checksum_offset;
    ASSERT_EQ(one.size(), template_bytes.size());
    const Bytes other = read_file(path("other.exe"));
    for (const Bytes* copy : {&one, &other}) EXPECT_EQ(stored_checksum(*copy), reference_checksum(*copy));
    EXPECT_NE(stored_checksum(one), stored_checksum(template_bytes));
    for (std::uint64_t i = 0; i < one.size(); ++i) {
        // Two ranges may differ: from the length field to the end of the text, and the four
        // CheckSum bytes. Anything after the text still has to match the template's empty buffer.
        const bool written = (i >= tag.start + kTagLengthOffset && i < tag.start + kTagProfileOffset + encoded.size()) ||
                             (i >= field && i < field + 4);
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

    // The template arrives on standard input and the copy leaves on standard output; both must
    // give the same bytes as named files.
    const ToolRun from_stdin = run({"stamp", "-", path("profile.json"), "-"}, made);
    ASSERT_EQ(from_stdin.code, 0) << from_stdin.err;
    EXPECT_EQ(from_stdin.out, text_of(read_file(path("file.exe"))));

    const ToolRun profile_from_stdin = run({"stamp", made, "-", "-"}, path("profile.json"));
    ASSERT_EQ(profile_from_stdin.code, 0) << profile_from_stdin.err;
    EXPECT_EQ(profile_from_stdin.out, from_stdin.out);

    // Exit code 1, not 2: the parser is content with three dashes, and it is stamp_command that
    // refuses them before anything is read.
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
    // The members stand in alphabetical order because nlohmann::json keeps its objects sorted by
    // key, whatever order they were added in.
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
    // Here the count would fit the short path, but "--" begins with a dash and sends the call to
    // the parser.
    EXPECT_EQ(run({"show", "--", path("copy.exe")}).out, text.out);

    // A template without a profile is refused by show, with nothing on standard output that a
    // caller could take for a profile.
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
    // The bytes of clear_profile with the CheckSum that goes with them: the template again.
    Bytes expected = clear_profile(read_file(path("copy.exe"))).value();
    fixtures::put_u32_le(expected, read_pe_headers(expected).value().checksum_offset, reference_checksum(expected));
    EXPECT_EQ(cleared, expected);
    EXPECT_EQ(cleared, read_file(made));
}

TEST_F(TagToolTest, RefusedInputLeavesNoOutput) {
    const Bytes certificates[] = {fixtures::plain_certificate()};
    const Bytes signed_bytes = fixtures::signed_image(certificates);
    const Bytes truncated(signed_bytes.begin(), signed_bytes.begin() + 160);  // cut inside the optional header
    Bytes not_last = signed_bytes;
    // Eight more zero bytes keep the alignment and break just one rule: the certificate table no
    // longer reaches the end of the file.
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
    // The cases that write share this one target, so a file left by an earlier case would show in
    // the listing of a later one.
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
    // Taken after all inputs are written, so from here on a new name can only come from the tool.
    const auto before = files();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ToolRun result = run(c.args);
        EXPECT_EQ(result.code, 1);
        EXPECT_EQ(result.err, "brindlecove-tag: " + c.message + "\n");
        EXPECT_EQ(result.out, "");
        // Refused before an output exists: nothing at all is written. (Outputs that fail or are
        // interrupted once started: InterruptedOrFailedOutputLeavesNothing.)
        EXPECT_EQ(files(), before) << "nothing written";
    }

    // An output folder that does not exist: nothing is created.
    const std::string missing = path("no/such/folder/out.exe");
    // Template and profile are both valid here, so the missing folder is the only thing that can
    // fail.
    const ToolRun result = run({"stamp", path("signed-template.exe"), path("profile.json"), missing});
    EXPECT_EQ(result.code, 1);
    EXPECT_EQ(result.err, "brindlecove-tag: creating " + missing + ": No such file or directory (os error 2)\n");
    EXPECT_EQ(files(), before);
    // An error message may end up in logs, so it must not quote the token from the profile.
    EXPECT_EQ(result.err.find(kToken), std::string::npos);
}

TEST_F(TagToolTest, UsageErrorsExitWithTwo) {
    // These are failures of the command line itself: no command, an unknown one, too few or too
    // many operands, unknown options. No file is opened, so names like "a" need not exist.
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
    // Help is an answer and not an error, so it goes to standard output with exit code 0.
    const ToolRun help = run({"--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.out.find("make-template"), std::string::npos);
}

// How a child process that ran body ended (the wait status).
int in_child(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    // _exit skips the static destructors and the test framework's teardown, which would remove the
    // folder the parent still uses. Objects local to body are destroyed before it. A failed EXPECT
    // in the child would go unnoticed by the parent, so bodies report through their return value.
    if (pid == 0) ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

std::span<const std::uint8_t> span_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// OutputFile can write to a file without a name or to a temporary one with a name. Tests loop over
// both, since a system that supports the first would otherwise never run the second.
const std::pair<const char*, OutputOptions> kOutputModes[] = {
    {"unnamed file", {.unnamed = true}},
    {"named temporary file", {.unnamed = false}},
};

// Files in the scratch folder that were not there before, and whether any of them can be opened
// by others than the owner.
bool others_can_open_new_files(const fs::path& dir, const std::vector<std::string>& before) {
    for (const auto& entry : fs::directory_iterator(dir)) {
        // Names present before are skipped: they were made by the test under the usual umask and
        // may be readable by others.
        if (std::ranges::find(before, entry.path().filename().string()) != before.end()) continue;
        struct stat status {};
        // 077 covers all permission bits of group and others, so 0600 passes and 0640 does not. An
        // unnamed file has no folder entry and never gets this far.
        if (::lstat(entry.path().c_str(), &status) == 0 && (status.st_mode & 077) != 0) return true;
    }
    return false;
}

// A copy that is interrupted or cannot be finished leaves nothing in the folder; while it is
// being written, no one else can open it.
TEST_F(TagToolTest, InterruptedOrFailedOutputLeavesNothing) {
    // 256 KiB, well over the limit of 64 KiB set below, so the second write cannot fit whatever
    // the first has used.
    const std::string token_bytes(256 * 1024, 'k');
    struct Ending {
        const char* name;
        int signal;  // 0: the write fails at the file-size limit
    };
    const Ending endings[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"file-size limit", 0}};
    ::umask(022);
    // Under the umask of 022 set above, a file created with the usual 0666 would come out as 0644.
    // The check for other readers can therefore really fail.
    for (const auto& [mode_name, options] : kOutputModes) {
        for (const Ending& ending : endings) {
            SCOPED_TRACE(std::string(mode_name) + ", " + ending.name);
            const auto before = files();
            const int status = in_child([&] {
                if (ending.signal == 0) {
                    // Passing this limit normally raises SIGXFSZ, whose default action ends the
                    // process. The exit status of 1 expected below shows that the write returned
                    // an error instead.
                    const rlimit limit{64 * 1024, 64 * 1024};
                    ::setrlimit(RLIMIT_FSIZE, &limit);
                }
                // Each step has its own exit status from 10 to 13, so the status printed by a
                // failed expectation tells which one went wrong.
                auto output = OutputFile::create(path("copy.exe"), 1, options);
                if (!output) return 10;
                // 16 KiB stays under the limit: the file must already exist and hold data when the
                // signal or the failing write comes.
                if (!output->write(span_of(token_bytes.substr(0, 16 * 1024)))) return 11;
                if (others_can_open_new_files(dir_, before)) return 12;
                // The signal takes effect before raise returns, so for SIGTERM and SIGINT the
                // lines below are not reached.
                if (ending.signal != 0) ::raise(ending.signal);
                if (output->write(span_of(token_bytes))) return 13;
                // Returning destroys output without a commit, and that has to remove the
                // unfinished file.
                return 1;
            });
            if (ending.signal != 0) {
                // The child must die from the same signal, not exit normally after cleaning up, so
                // that a calling shell can tell it was interrupted.
                EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == ending.signal) << "status " << status;
            } else {
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
            }
            EXPECT_EQ(files(), before);
        }
    }

    // The tool itself at the file-size limit: exit 1 with the system's message, nothing left.
    const Bytes certificates[] = {fixtures::plain_certificate()};
    // Large enough that a stamped copy passes 64 KiB. The template is made here, outside the
    // child, where no limit applies.
    write_file(path("big.exe"), fixtures::signed_image(certificates, {.size = 300 * 1024}));
    ASSERT_EQ(run({"make-template", path("big.exe"), path("template.exe")}).code, 0);
    const fs::path made = path("template.exe");
    const auto before = files();
    const int status = in_child([&] {
        const rlimit limit{64 * 1024, 64 * 1024};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const ToolRun result = run({"stamp", made, path("profile.json"), path("copy.exe")});
        // 20 plus the tool's code tells a wrong exit code apart: 20 means it claimed success, 21
        // that only the message was wrong.
        return result.code == 1 && result.err.find("File too large") != std::string::npos ? 0 : 20 + result.code;
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(files(), before);
}

// An existing target keeps its mode and owner; a new one follows the umask as cp makes it; a
// symbolic link or a folder in the target's place is refused and left as it was.
TEST_F(TagToolTest, ReplacingATargetKeepsWhatItWas) {
    // Shorter than the old content below, so a target overwritten in place without being cut would
    // show a leftover tail.
    const std::string content = "new content";
    struct Case {
        const char* name;
        std::optional<mode_t> existing;  // nullopt: no target yet
        mode_t umask;
        mode_t expected;
    };
    // A new file gets 0666 without the umask's bits: 022 gives 0644 and 077 gives 0600. An
    // existing 0640 stays 0640 even under 077, which would have taken the group's read bit.
    const Case cases[] = {
        {"new file, umask 022", std::nullopt, 022, 0644},
        {"new file, umask 077", std::nullopt, 077, 0600},
        {"existing 0600", 0600, 022, 0600},
        {"existing 0640", 0640, 077, 0640},
        {"existing 0755", 0755, 022, 0755},
    };
    for (const auto& [mode_name, options] : kOutputModes) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(mode_name) + ", " + c.name);
            const fs::path target = path("target.exe");
            fs::remove(target);
            if (c.existing) {
                write_text(target, "old content that is longer");
                ::chmod(target.c_str(), *c.existing);
            }
            // The umask belongs to the whole process, so it is changed only around the output's
            // life and put back before the checks.
            const mode_t previous = ::umask(c.umask);
            auto output = OutputFile::create(target, 1, options);
            ASSERT_TRUE(output) << output.error().message_chain();
            ASSERT_TRUE(output->write(span_of(content)));
            ASSERT_TRUE(output->commit());
            ::umask(previous);
            struct stat status {};
            // lstat does not follow links, so a symbolic link left in the target's place would
            // fail the regular-file check.
            ASSERT_EQ(::lstat(target.c_str(), &status), 0);
            EXPECT_TRUE(S_ISREG(status.st_mode));
            EXPECT_EQ(status.st_mode & 07777, c.expected);
            EXPECT_EQ(text_of(read_file(target)), content);
        }
        // Only root may give a file to another owner; for other users this part is passed over.
        if (::geteuid() == 0) {
            SCOPED_TRACE(std::string(mode_name) + ", owner");
            const fs::path target = path("owned.exe");
            write_text(target, "old");
            ASSERT_EQ(::chown(target.c_str(), 4242, 4343), 0);
            auto output = OutputFile::create(target, 1, options);
            ASSERT_TRUE(output);
            ASSERT_TRUE(output->write(span_of(content)));
            ASSERT_TRUE(output->commit());
            struct stat status {};
            ASSERT_EQ(::lstat(target.c_str(), &status), 0);
            EXPECT_EQ(status.st_uid, 4242u);
            EXPECT_EQ(status.st_gid, 4343u);
        }
    }

    const fs::path made = signed_template();
    write_text(path("linked.exe"), "the file the link names");
    fs::create_symlink(path("linked.exe"), path("link.exe"));
    fs::create_directory(path("folder.exe"));
    // Replacing by rename would put a regular file where the link was, and writing through it
    // would change a file that was not named. The checks below rule out both.
    const ToolRun link = run({"stamp", made, path("profile.json"), path("link.exe")});
    EXPECT_EQ(link.code, 1);
    EXPECT_EQ(link.err, "brindlecove-tag: creating " + path("link.exe").string() +
                            ": the target is a symbolic link; name the file it points to\n");
    EXPECT_TRUE(fs::is_symlink(path("link.exe")));
    EXPECT_EQ(text_of(read_file(path("linked.exe"))), "the file the link names");
    // The input is a template with an empty tag, which clear accepts, so the refusal can only come
    // from the folder at OUT.
    const ToolRun folder = run({"clear", made, path("folder.exe")});
    EXPECT_EQ(folder.code, 1);
    EXPECT_EQ(folder.err, "brindlecove-tag: creating " + path("folder.exe").string() + ": not a regular file\n");
    EXPECT_TRUE(fs::is_directory(path("folder.exe")));
}

// Target names up to the file system's limit of 255 bytes, new and existing, in both ways of
// writing; the ranges copied by the kernel and through the process give the same bytes.
TEST_F(TagToolTest, LongNamesAndBothWaysOfCopying) {
    const fs::path made = signed_template();
    ASSERT_EQ(run({"stamp", made, path("profile.json"), path("reference.exe")}).code, 0);
    const Bytes reference = read_file(path("reference.exe"));
    for (const std::size_t length : {249u, 250u, 255u}) {
        // The four bytes of ".exe" are part of the length: 251 times 'n' plus the ending make 255.
        // At that length, a temporary name made by adding to the target's name would be too long.
        const fs::path target = path(std::string(length - 4, 'n') + ".exe");
        for (int round = 0; round < 2; ++round) {  // new, then replacing
            SCOPED_TRACE(std::to_string(length) + (round == 0 ? " new" : " existing"));
            const ToolRun result = run({"stamp", made, path("profile.json"), target});
            EXPECT_EQ(result.code, 0) << result.err;
            EXPECT_EQ(read_file(target), reference);
        }
        fs::remove(target);
    }
    // The descriptor 0 is not read here, since it stands for standard input and the path is not
    // "-".
    const auto input = InputFile::open(path("reference.exe"), 0, kMaxImageSize);
    ASSERT_TRUE(input);
    for (const auto& [mode_name, options] : kOutputModes) {
        for (const bool kernel : {true, false}) {
            SCOPED_TRACE(std::string(mode_name) + (kernel ? ", kernel copy" : ", copy through the process"));
            OutputOptions chosen = options;
            chosen.kernel_copy = kernel;
            const fs::path target = path(std::string(251, 'x'));
            auto output = OutputFile::create(target, 1, chosen);
            ASSERT_TRUE(output) << output.error().message_chain();
            // End offsets are exclusive: bytes 0 to 1000 are copied, one byte is written at 1001,
            // and copying resumes at 1002. The odd positions show that a copy need not start or
            // end on a block boundary, and that copies and writes share one position.
            ASSERT_TRUE(output->copy(*input, 0, 1001));
            ASSERT_TRUE(output->write(span_of("-")));
            ASSERT_TRUE(output->copy(*input, 1002, reference.size()));
            ASSERT_TRUE(output->commit());
            Bytes expected = reference;
            expected[1001] = '-';
            EXPECT_EQ(read_file(target), expected);
            fs::remove(target);
        }
    }
}

// A FIFO or a folder as input is refused at once (a FIFO without a writer would block an open).
TEST_F(TagToolTest, RefusesInputThatIsNotARegularFile) {
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    fs::create_directory(path("folder"));
    const auto before = files();
    // Runs in a child because the alarm's default action ends the process. The parent then sees a
    // death by signal, and WIFEXITED is false.
    const int status = in_child([&] {
        ::alarm(20);  // a regression blocks here; the test then fails instead of hanging
        for (const char* name : {"fifo", "folder"}) {
            const ToolRun shown = run({"show", path(name)});
            if (shown.code != 1 || shown.err != "brindlecove-tag: reading " + path(name).string() + ": not a regular file\n") {
                return 2;
            }
            // The profile is valid, so it is the input image that gets refused; stamp reads the
            // profile before it.
            const ToolRun stamped = run({"stamp", path(name), path("profile.json"), path("out.exe")});
            if (stamped.code != 1) return 3;
        }
        return 0;
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(files(), before);
}

// show fails when what it prints cannot be written.
TEST_F(TagToolTest, ShowFailsWhenItsOutputCannotBeWritten) {
    const fs::path made = signed_template();
    ASSERT_EQ(run({"stamp", made, path("profile.json"), path("copy.exe")}).code, 0);
    for (const char* form : {"text", "json"}) {
        SCOPED_TRACE(form);
        // Calls run_tag_tool directly, because run() would open a capture file for standard
        // output. The program name has to be given here.
        std::vector<std::string> args = {"brindlecove-tag", "show", path("copy.exe")};
        if (std::string_view(form) == "json") args.push_back("--json");
        Streams streams;
        streams.in = ::open("/dev/null", O_RDONLY);
        // Each write to /dev/full fails with ENOSPC, so this is a full disk without filling one.
        streams.out = ::open("/dev/full", O_WRONLY);
        streams.err = ::open(path("err.capture").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int code = run_tag_tool(args, streams);
        ::close(streams.in);
        ::close(streams.out);
        ::close(streams.err);
        EXPECT_EQ(code, 1);
        EXPECT_EQ(text_of(read_file(path("err.capture"))),
                  "brindlecove-tag: writing standard output: No space left on device (os error 28)\n");
    }
}

// A profile of the longest text the reader takes, written without "mode": the setup refuses it,
// because its written form is longer than a profile may be. show and stamp refuse it with the
// setup's message.
TEST_F(TagToolTest, ShowAndStampRefuseWhatTheSetupRefuses) {
    const std::string head = R"({"format":1,"agent":"telegraf","agent_url":"https://brindlecove.example/)";
    const std::string tail = R"(","enrollment_token":"bce_0123456789abcdefABCDEF-_"})";
    // The filler in the URL's path makes the text exactly kMaxProfileSize long. Adding "mode" when
    // it is encoded again pushes it over.
    const std::string at_limit = head + std::string(kMaxProfileSize - head.size() - tail.size(), 'p') + tail;
    ASSERT_EQ(at_limit.size(), kMaxProfileSize);
    ASSERT_TRUE(Profile::decode(at_limit)) << "the reader alone takes it";
    const std::string with_mode = R"({"format":1,"agent":"telegraf","mode":"enroll","agent_url":"https://brindlecove.example/)" +
                                  std::string(100, 'p') + tail;

    struct Case {
        const char* name;
        std::string text;
        std::string message;  // "" when it is taken
    };
    const Case cases[] = {
        {"written form too long", at_limit, "installer profile is too large"},
        {"an ordinary profile", with_mode, ""},
    };
    const fs::path made = signed_template();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture puts the text into the image as it is. stamp could not prepare this file,
        // since it refuses the first case.
        const Bytes image = fixtures::signed_image_with_profile(c.text);
        write_file(path("copy.exe"), image);
        // The setup's own reader sets the expectation: first it must give the message in the
        // table, then show and stamp must agree with it.
        const auto setup = read_installation_profile(image);
        EXPECT_EQ(setup ? "" : setup.error().text(), c.message);
        const ToolRun shown = run({"show", path("copy.exe")});
        EXPECT_EQ(shown.code, c.message.empty() ? 0 : 1);
        EXPECT_EQ(shown.err, c.message.empty() ? "" : "brindlecove-tag: " + c.message + "\n");
        write_text(path("profile.txt"), c.text);
        const ToolRun stamped = run({"stamp", made, path("profile.txt"), path("stamped.exe")});
        EXPECT_EQ(stamped.code, c.message.empty() ? 0 : 1);
        EXPECT_EQ(stamped.err, c.message.empty() ? "" : "brindlecove-tag: " + c.message + "\n");
        // Keeps the cases apart; removing a file that was never written is no error.
        fs::remove(path("stamped.exe"));
    }
}

// show adds the server as the setup will contact it when the host as written differs from its
// ASCII form other than in letter case.
TEST_F(TagToolTest, ShowNamesTheServerAsContacted) {
    struct Case {
        const char* name;
        std::string url;
        std::string server;  // "" for no line
    };
    const Case cases[] = {
        {"all-ASCII", "https://fleet.example:8443/agent", ""},
        {"ASCII in other letter case", "https://Fleet.EXAMPLE/agent", ""},
        {"Cyrillic look-alike", "https://fleet.ex\xD0\xB0mple/agent", "https://fleet.xn--exmple-4nf"},
        {"Hebrew", "https://\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D.example:8443/", "https://xn--9dbne9b.example:8443"},
        {"mixed-script", "https://p\xD0\xB0ypal.example/", "https://xn--pypal-4ve.example"},
    };
    const fs::path made = signed_template();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_text(path("p.json"), R"({"format":1,"agent":"vector","agent_url":")" + c.url +
                                       R"(","enrollment_token":"bce_0123456789abcdef"})");
        ASSERT_EQ(run({"stamp", made, path("p.json"), path("copy.exe")}).code, 0);
        // The extra line stands between agent_url and the token. Without a server it is empty, so
        // the comparison also fails if show prints one needlessly.
        const std::string line = c.server.empty() ? "" : "Server address: " + c.server + "\n";
        const ToolRun text = run({"show", path("copy.exe")});
        EXPECT_EQ(text.code, 0);
        EXPECT_EQ(text.out, "agent: vector (Vector)\nmode: enroll\nagent_url: " + c.url + "\n" + line +
                                "enrollment_token: bce_...cdef\n");
        const ToolRun json = run({"show", "--json", path("copy.exe")});
        // "server_address" sorts after "mode", so it comes last in the object although the tool
        // adds it after the token was replaced.
        const std::string member = c.server.empty() ? "" : R"(,"server_address":")" + c.server + "\"";
        EXPECT_EQ(json.out, R"({"agent":"vector","agent_url":")" + c.url +
                                R"(","enrollment_token":"bce_...cdef","format":1,"mode":"enroll")" + member + "}\n");
    }
}

// A file stamped while unsigned and signed afterwards carries its profile inside the signed
// bytes: it is no template, and nothing is written.
TEST_F(TagToolTest, MakeTemplateRefusesAProfileAnywhere) {
    const Bytes certificates[] = {fixtures::plain_certificate()};
    Bytes signed_after = fixtures::unsigned_image_with_profile(fixtures::kProfileText);
    // The table is attached after the profile is in place, so the profile lies ahead of it, among
    // the signed bytes, and not in a certificate where a tag is looked for.
    fixtures::attach_certificate_table(signed_after, fixtures::certificate_table({{.content = fixtures::pkcs7(certificates)}}));
    Bytes buffer_inside = fixtures::pe_image({.size = 0x8000});
    const Bytes prepared = fixtures::tag_buffer(fixtures::kProfileText);
    // The odd offset 0x401 makes sure that the search for a profile does not step by words or
    // larger units.
    std::ranges::copy(prepared, buffer_inside.begin() + 0x401);
    fixtures::attach_certificate_table(buffer_inside, fixtures::certificate_table({{.content = fixtures::pkcs7(certificates)}}));
    // A cleared buffer inside the signed bytes holds no profile: that file still makes a template.
    Bytes cleared_inside = fixtures::unsigned_image_with_profile("");
    fixtures::attach_certificate_table(cleared_inside, fixtures::certificate_table({{.content = fixtures::pkcs7(certificates)}}));

    struct Case {
        const char* name;
        Bytes image;
        bool refused;
    };
    const Case cases[] = {
        {"stamped unsigned, then signed", signed_after, true},
        {"a prepared buffer inside the sections, odd offset", buffer_inside, true},
        {"cleared unsigned, then signed", cleared_inside, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path("in.exe"), c.image);
        const ToolRun result = run({"make-template", path("in.exe"), path("template.exe")});
        if (c.refused) {
            EXPECT_EQ(result.code, 1);
            EXPECT_EQ(result.err, "brindlecove-tag: installer template: executable already carries an installer profile\n");
            // The message alone would not show whether an output had been started.
            EXPECT_FALSE(fs::exists(path("template.exe")));
        } else {
            EXPECT_EQ(result.code, 0) << result.err;
        }
        // The refused cases expect no file here, so one written by another case must not stay.
        fs::remove(path("template.exe"));
    }
}

// The CheckSum of a copy, derived from its input's, is what a sum over the whole copy gives:
// at even and odd offsets, with carries, from a plausible stored value and from one that cannot
// be right (recomputed).
TEST(UpdatedPeChecksum, AgreesWithTheWholeSum) {
    // The odd size leaves a last byte without a partner, which the case ending at the last byte
    // relies on.
    Bytes image = fixtures::pe_image({.size = 0x3001});
    // Starts at 0x200 to leave the headers readable. The pattern makes neighbouring bytes differ
    // (03, 0A, 11 and so on), so a mix-up of high and low halves changes the sum.
    for (std::size_t i = 0x200; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7 + 3);
    const auto field = read_pe_headers(image).value().checksum_offset;
    Bytes correct = image;
    fixtures::put_u32_le(correct, field, reference_checksum(correct));
    Bytes zero = image;
    // A right value is never zero, because the length is part of it. The old value is no use as a
    // starting point here, and the sum has to be made anew.
    fixtures::put_u32_le(zero, field, 0);
    struct Case {
        const char* name;
        const Bytes* image;
        std::size_t offset;
        Bytes replacement;
    };
    // At an even offset the first replaced byte is the low half of a word, at an odd one the high
    // half of a word whose low half stays. 0x2FF0 + 0x11 is 0x3001, the end of the image.
    const Case cases[] = {
        {"even offset", &correct, 0x1000, Bytes(100, 0x41)},
        {"odd offset", &correct, 0x1001, Bytes(99, 0x42)},
        {"all ones", &correct, 0x2000, Bytes(0x800, 0xFF)},
        {"all zeros", &correct, 0x2001, Bytes(0x800, 0x00)},
        {"up to the last, odd byte", &correct, 0x2FF0, Bytes(0x11, 0x99)},
        {"nothing changes", &correct, 0x1234, Bytes(correct.begin() + 0x1234, correct.begin() + 0x1300)},
        {"stored CheckSum zero", &zero, 0x1001, Bytes(77, 0x17)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes changed = *c.image;
        std::ranges::copy(c.replacement, changed.begin() + static_cast<std::ptrdiff_t>(c.offset));
        // The function sees only the old image and the replacement, while the reference sums the
        // changed copy in full. changed still holds the old CheckSum, which that sum skips.
        EXPECT_EQ(updated_pe_checksum(*c.image, field, c.offset, c.replacement), reference_checksum(changed));
    }
}

// The order of the calls that make a written copy durable, as strace sees the tool make them: the
// file's data flushed before it gets the target's name, the folder flushed after.
TEST_F(TagToolTest, CopiesAreFlushedBeforeAndAfterTheyGetTheirName) {
    if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
    const fs::path made = signed_template();
    struct Case {
        const char* name;
        bool existing;
        std::vector<std::string> expected;
    };
    // linkat cannot replace an existing name. Over an old target the file is therefore linked
    // under another name first and then renamed, which swaps it in one step.
    const Case cases[] = {
        {"new target", false, {"fsync file", "linkat", "fsync folder"}},
        {"existing target", true, {"fsync file", "linkat", "renameat", "fsync folder"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(path("copy.exe"));
        if (c.existing) write_text(path("copy.exe"), "old");
        // LeakSanitizer cannot run under ptrace; the sanitizer build's tool skips it here.
        const std::string command = "ASAN_OPTIONS=detect_leaks=0 /usr/bin/strace -qq -e trace=openat,fsync,fdatasync,linkat,renameat,renameat2,rename -o " +
                                    path("trace.txt").string() + " " + BRINDLECOVE_TAG_TOOL + " stamp " + made.string() +
                                    " " + path("profile.json").string() + " " + path("copy.exe").string();
        ASSERT_EQ(std::system(command.c_str()), 0);
        std::ifstream trace(path("trace.txt"));
        std::string line, file_fd = "?", folder_fd = "?";
        std::vector<std::string> calls;
        while (std::getline(trace, line)) {
            // A line such as "fsync(4) = 0" splits into the call fsync, the argument 4 and the
            // result 0.
            const std::string result = line.substr(line.rfind("= ") + 2);
            const std::string call = line.substr(0, line.find('('));
            const std::string argument = line.substr(line.find('(') + 1, line.find_first_of(",)") - line.find('(') - 1);
            // The descriptors returned by the two opens are remembered, so that a later fsync can
            // be told apart by its number. The initial "?" matches no descriptor.
            if (call == "openat" && line.find("O_DIRECTORY") != std::string::npos) folder_fd = result;
            if (call == "openat" && line.find("O_TMPFILE") != std::string::npos) file_fd = result;
            if (call == "fsync" || call == "fdatasync") {
                calls.push_back(argument == file_fd ? "fsync file" : argument == folder_fd ? "fsync folder" : "fsync other");
            } else if (call != "openat") {
                // The rename variants count as one, since which of them the C library or the tool
                // picks makes no difference to the order.
                calls.push_back(call.starts_with("rename") ? "renameat" : call);
            }
        }
        EXPECT_EQ(calls, c.expected);
        fs::remove(path("trace.txt"));
    }
}

// Standard input is held once: reading more than an image may hold from a pipe grows the peak
// memory by about the limit, not by the copies that a growing buffer makes on the way (twice the
// limit at the last step).
TEST(InputFileTest, StandardInputIsHeldOnce) {
    // 1 MiB more than an image may hold, so the reader has to stop on its own before the writer is
    // done.
    constexpr std::size_t kSize = kMaxImageSize + 1024 * 1024;
    const int status = in_child([] {
        ::signal(SIGPIPE, SIG_IGN);
        int pipe_fds[2];
        if (::pipe(pipe_fds) != 0) return 2;
        std::thread writer([&] {
            std::vector<std::uint8_t> chunk(1 << 16);
            for (std::size_t done = 0; done < kSize; done += chunk.size()) {
                // The value depends on the position in the whole stream, not in the chunk, so a
                // lost or repeated piece shows in the check below.
                for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>((done + i) * 31);
                // Once the read end is closed, write fails with EPIPE; as SIGPIPE is ignored, that
                // ends the loop instead of the process.
                if (::write(pipe_fds[1], chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) break;
            }
            ::close(pipe_fds[1]);
        });
        rusage before{};
        ::getrusage(RUSAGE_SELF, &before);
        // Reads from the pipe while the thread fills it. A pipe holds far less than an image, so
        // writing everything first would block.
        auto input = InputFile::open("-", pipe_fds[0], kMaxImageSize);
        ::close(pipe_fds[0]);
        // The read end has to be closed before this: the writer still has almost 1 MiB to send and
        // would wait on a full pipe for ever.
        writer.join();
        rusage after{};
        ::getrusage(RUSAGE_SELF, &after);
        // One byte past the limit is kept, which is enough to tell an input that is too large from
        // one that just fits.
        if (!input || input->bytes().size() != kMaxImageSize + 1) return 3;
        // Samples are enough here; the odd step makes them fall at changing places within the 64
        // KiB chunks.
        for (std::size_t i = 0; i < input->bytes().size(); i += 4093) {
            if (input->bytes()[i] != static_cast<std::uint8_t>(i * 31)) return 4;
        }
        // ru_maxrss is a high-water mark, in KiB on Linux, so even a buffer freed before the
        // second reading counts.
        const long grown_kib = after.ru_maxrss - before.ru_maxrss;
        // Allows a quarter more than the limit. Holding the old and the new buffer at once while
        // growing would go well beyond that.
        return grown_kib < static_cast<long>(kMaxImageSize / 1024 * 5 / 4) ? 0 : 5;
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace
}  // namespace brindlecove::tag_tool
