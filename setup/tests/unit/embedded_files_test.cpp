#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "embedded.hpp"
#include "embedded_files.hpp"
#include "fakes.hpp"
#include "fixtures/fixtures.hpp"
#include "installation_request.hpp"
#include "tag/pe_layout.hpp"
#include "tag/tag.hpp"
#include "tag/tag_writer.hpp"

namespace brindlecove {
namespace {

using testing::FakeSystem;

TEST(RemovalCopy, EqualsTheClearedImage) {
    struct Case {
        std::string name;
        std::vector<std::uint8_t> image;
    };
    const std::vector<Case> cases = {
        {"signed, prepared", fixtures::signed_image_with_profile(fixtures::kProfileText)},
        {"unsigned, prepared", fixtures::unsigned_image_with_profile(fixtures::kProfileText)},
        {"signed template", fixtures::signed_image_with_profile("")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSystem system;
        system.files[*system.path] = c.image;
        ASSERT_TRUE(write_removal_copy(system, "/out/setup.exe"));
        const std::vector<std::uint8_t>& copy = system.files.at("/out/setup.exe");
        // The cleared image with the CheckSum that goes with it.
        const std::size_t field = read_pe_headers(c.image).value().checksum_offset;
        std::vector<std::uint8_t> expected = clear_profile(c.image).value();
        fixtures::put_u32_le(expected, field, pe_checksum(expected, field));
        EXPECT_EQ(copy, expected);
        // Put in place once, after the last byte.
        EXPECT_EQ(system.finished_files.at("/out/setup.exe"), 1);

        // Only the bytes after the magic up to the end of the tag buffer change, all to zero, and
        // the CheckSum.
        const TagLocation tag = find_tag(c.image).value();
        ASSERT_EQ(copy.size(), c.image.size());
        for (std::size_t i = 0; i < copy.size(); ++i) {
            if (i >= field && i < field + 4) continue;
            if (i >= tag.start + 17 && i < tag.end) {
                ASSERT_EQ(copy[i], 0) << i;
            } else {
                ASSERT_EQ(copy[i], c.image[i]) << i;
            }
        }

        // A copy of a copy is identical.
        FakeSystem again;
        again.files[*again.path] = copy;
        ASSERT_TRUE(write_removal_copy(again, "/out/setup.exe"));
        EXPECT_EQ(again.files.at("/out/setup.exe"), copy);

        // The copy can no longer install.
        const Result<ScriptRun> run = prepare_installation(again, FileBytes(copy));
        ASSERT_FALSE(run);
        EXPECT_EQ(run.error().message(),
                  "installer template: installer is not configured; download it from the enrollment dialog");
    }
}

TEST(RemovalCopy, Failures) {
    FakeSystem no_tag;
    no_tag.files[*no_tag.path] = fixtures::pe_image();
    const Result<void> untagged = write_removal_copy(no_tag, "/out/setup.exe");
    ASSERT_FALSE(untagged);
    EXPECT_EQ(untagged.error().message(), "installer template: missing unsigned installer tag");
    EXPECT_FALSE(no_tag.files.contains("/out/setup.exe"));

    FakeSystem itself;
    itself.files[*itself.path] = fixtures::signed_image_with_profile(fixtures::kProfileText);
    const Result<void> over_image = write_removal_copy(itself, *itself.path);
    ASSERT_FALSE(over_image);
    EXPECT_EQ(over_image.error().message(), "the removal copy cannot be written over the setup executable itself");
    EXPECT_EQ(itself.files.at(*itself.path), fixtures::signed_image_with_profile(fixtures::kProfileText));

    FakeSystem unreadable;
    const Result<void> missing = write_removal_copy(unreadable, "/out/setup.exe");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message_chain(),
              "checking the setup executable's own file: The system cannot find the file specified. (os error 2)");

    FakeSystem no_path;
    no_path.path.reset();
    EXPECT_FALSE(write_removal_copy(no_path, "/out/setup.exe"));
}

// What a script run's callbacks are given: the file cleared of its profile; a build that no
// template was made of has no tag buffer, and no profile, and is copied whole; a file that holds
// a profile outside a tag buffer that can be cleared is refused.
TEST(CallbackImage, ClearedOrWholeWhereNothingCanBeInIt) {
    struct Case {
        std::string name;
        std::vector<std::uint8_t> image;
        std::optional<std::vector<std::uint8_t>> expected;  // none: refused
    };
    const std::vector<std::uint8_t> build = fixtures::pe_image();
    const std::vector<std::uint8_t> prepared = fixtures::signed_image_with_profile(fixtures::kProfileText);
    const std::vector<std::uint8_t> stray = fixtures::concat({build, fixtures::tag_buffer(fixtures::kProfileText)});
    const std::vector<Case> cases = {
        {"prepared copy", prepared, testing::expected_removal_copy(prepared)},
        {"build without a tag", build, build},
        {"a profile outside any tag buffer", stray, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result<ClearedImage> image = ClearedImage::of_any(FileBytes(c.image));
        ASSERT_EQ(image.has_value(), c.expected.has_value());
        if (!c.expected) continue;
        FakeSystem system;
        auto file = system.create_file("/copy.exe");
        ASSERT_TRUE(file);
        ASSERT_TRUE(image->write_to(**file));
        EXPECT_EQ(system.files.at("/copy.exe"), *c.expected);
    }
}

// Called back from a copy, or started by hand: the copy is made of the file held from the start,
// and only when that is the program that runs.
TEST(RemovalCopy, OfTheFileItHolds) {
    const testing::RunningProgram program = testing::running_program(fixtures::kProfileText);
    FakeSystem swapped;
    swapped.files[*swapped.path] = program.file;
    swapped.running_memory = program.memory;
    swapped.running_address = program.address;
    swapped.after_hold = [](FakeSystem& s) { s.files[*s.path] = fixtures::signed_image_with_profile(""); };
    ASSERT_TRUE(write_removal_copy(swapped, "/out/setup.exe"));
    EXPECT_EQ(swapped.files.at("/out/setup.exe"), testing::expected_removal_copy(program.file));

    FakeSystem differs;
    differs.files[*differs.path] = program.file;
    differs.running_memory = program.memory;
    differs.running_memory->at(0x1200) ^= 0x01;
    differs.running_address = program.address;
    const Result<void> refused = write_removal_copy(differs, "/out/setup.exe");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message_chain(),
              "checking the setup executable's own file: the file differs from the running program");
    EXPECT_FALSE(differs.files.contains("/out/setup.exe"));
}

TEST(PrepareInstallation, RequestFromTheProfile) {
    struct Case {
        std::string name;
        std::string profile;
        std::string expected_mode;
        AgentKind expected_agent;
    };
    const std::vector<Case> cases = {
        {"mode absent", R"({"format":1,"agent":"alloy","agent_url":"https://h.example/","enrollment_token":"bce_0123456789ab"})",
         "enroll", AgentKind::Alloy},
        {"class mode",
         R"({"format":1,"agent":"telegraf","mode":"class","agent_url":"https://h.example/","enrollment_token":"bce_0123456789ab"})",
         "class", AgentKind::Telegraf},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSystem system;
        const Result<ScriptRun> run = prepare_installation(system, FileBytes(fixtures::signed_image_with_profile(c.profile)));
        ASSERT_TRUE(run) << run.error().message_chain();
        EXPECT_EQ(run->operation, Operation::Install);
        EXPECT_EQ(run->agent, c.expected_agent);
        EXPECT_EQ(run->agent_url, "https://h.example/");
        EXPECT_EQ(run->request.at("action"), "install");
        EXPECT_EQ(run->request.at("agent"), json_name(c.expected_agent));
        EXPECT_EQ(run->request.at("profile").at("mode"), c.expected_mode);
        EXPECT_EQ(run->request.size(), 3u);
        EXPECT_EQ(run->request.at("profile").size(), 5u);
    }
}

// A profile that fails its checks is reported with the profile's own message, without the
// template prefix of the container's errors.
TEST(PrepareInstallation, ProfileErrorsKeepTheirText) {
    struct Case {
        std::string name;
        std::string profile;
        std::string expected;
    };
    const std::string token = R"("enrollment_token":"bce_0123456789ab")";
    const std::vector<Case> cases = {
        {"members missing", R"({"format":1})", "invalid installer profile"},
        {"format 2", R"({"format":2,"agent":"vector","agent_url":"https://h.example/",)" + token + "}",
         "unsupported installer profile format"},
        {"bidi override in the URL",
         R"({"format":1,"agent":"vector","agent_url":"https://h.example/\u202Eelpmaxe.teelf",)" + token + "}",
         "invalid agent listener URL"},
        {"token too short", R"({"format":1,"agent":"vector","agent_url":"https://h.example/","enrollment_token":"bce_1"})",
         "invalid enrollment token"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSystem system;
        const Result<ScriptRun> run = prepare_installation(system, FileBytes(fixtures::unsigned_image_with_profile(c.profile)));
        ASSERT_FALSE(run);
        EXPECT_EQ(run.error().message_chain(), c.expected);
    }
}

}  // namespace
}  // namespace brindlecove
