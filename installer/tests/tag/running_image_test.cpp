#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fixtures/fixtures.hpp"
#include "tag/running_image.hpp"

namespace brindlecove {
namespace {

using fixtures::Bytes;

constexpr std::uint64_t kBase = fixtures::kFixtureImageBase;
constexpr std::uint64_t kElsewhere = 0x7FF6'1234'0000;
// Section RVAs in the image below.
constexpr std::uint32_t kText = 0x1000;
constexpr std::uint32_t kRdata = 0x2000;
constexpr std::uint32_t kData = 0x4000;
// Pointers that the loader relocates: in the code, the read-only data and the writable data.
constexpr std::uint32_t kCodePointer = kText + 0x10;
constexpr std::uint32_t kReadOnlyPointer = kRdata + 0x20;
constexpr std::uint32_t kDataPointer = kData + 0x8;
// The import address table, in the read-only data as MSVC puts it: the loader writes there.
constexpr std::uint32_t kImportTable = kRdata + 0x100;
constexpr std::uint32_t kImportTableSize = 0x40;

Bytes pattern(std::size_t size, std::uint8_t seed) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7);
    return out;
}

// Code, read-only data whose last 0x1000 bytes are zero-filled (virtual size beyond the raw
// data), writable data, and a certificate table after the sections.
Bytes program() {
    Bytes text = pattern(0x1000, 1);
    Bytes rdata = pattern(0x800, 2);
    Bytes data = pattern(0x200, 3);
    fixtures::put_u64_le(text, kCodePointer - kText, kBase + kRdata + 0x40);
    fixtures::put_u64_le(rdata, kReadOnlyPointer - kRdata, kBase + kText + 0x80);
    fixtures::put_u64_le(data, kDataPointer - kData, kBase + kData + 0x100);
    const std::vector<fixtures::SectionSpec> sections = {
        {".text", fixtures::kSectionCode, text, 0},
        {".rdata", fixtures::kSectionReadOnly, rdata, 0x1800},
        {".data", fixtures::kSectionData, data, 0},
    };
    const std::vector<std::uint32_t> relocations = {kCodePointer, kReadOnlyPointer, kDataPointer};
    Bytes image = fixtures::image_with_sections(sections, relocations);
    const std::size_t directory = fixtures::data_directory_offset(image) + 12 * 8;
    fixtures::put_u32_le(image, directory, kImportTable);
    fixtures::put_u32_le(image, directory + 4, kImportTableSize);
    fixtures::attach_certificate_table(image, fixtures::certificate_table({{.content = Bytes(64, 0x5A)}}));
    return image;
}

std::uint32_t u32_at(const Bytes& bytes, std::size_t offset) {
    std::uint32_t value = 0;
    for (std::size_t i = 4; i > 0; --i) value = (value << 8) | bytes.at(offset + i - 1);
    return value;
}

std::size_t image_base_field(const Bytes& image) { return fixtures::data_directory_offset(image) - 88; }

std::string outcome(const Bytes& file, const Bytes& memory, std::uint64_t address) {
    const std::expected<void, InstallerError> checked = check_running_image(file, memory, address);
    return checked ? "match" : std::string(checked.error().message());
}

TEST(RunningImage, MatchesWhereverItWasLoaded) {
    const Bytes file = program();
    EXPECT_EQ(outcome(file, fixtures::map_image(file, kBase), kBase), "match");

    // Relocated (ASLR): each pointer moved by the distance from ImageBase.
    const Bytes relocated = fixtures::map_image(file, kElsewhere);
    ASSERT_NE(relocated, fixtures::map_image(file, kBase));
    EXPECT_EQ(outcome(file, relocated, kElsewhere), "match");

    // A loader that writes the load address into the headers' ImageBase.
    Bytes rebased = relocated;
    fixtures::put_u64_le(rebased, image_base_field(file), kElsewhere);
    EXPECT_EQ(outcome(file, rebased, kElsewhere), "match");

    // Loaded below its ImageBase: the distance wraps, as the loader's does.
    EXPECT_EQ(outcome(file, fixtures::map_image(file, 0x10000), 0x10000), "match");
}

TEST(RunningImage, WhatTheProgramAndItsLoaderWriteIsNotCompared) {
    const Bytes file = program();
    Bytes memory = fixtures::map_image(file, kElsewhere);
    for (std::uint32_t at = kData; at < kData + 0x1000; ++at) memory[at] ^= 0xFF;  // writable data
    for (std::uint32_t at = kImportTable; at < kImportTable + kImportTableSize; at += 8) {
        fixtures::put_u64_le(memory, at, 0x7FFB'0000'0000 + at);  // the import address table, filled
    }
    EXPECT_EQ(outcome(file, memory, kElsewhere), "match");

    // What lies outside the sections (the certificate table and the tag in it) does not count.
    Bytes restamped = file;
    restamped[restamped.size() - 1] ^= 0xFF;
    EXPECT_EQ(outcome(restamped, fixtures::map_image(file, kBase), kBase), "match");
}

TEST(RunningImage, AnyOtherDifferenceIsRefused) {
    struct Case {
        std::string name;
        std::function<void(Bytes& memory)> change;
    };
    const std::size_t entry_point = image_base_field(program()) - 8;
    const std::vector<Case> cases = {
        {"a code byte", [](Bytes& m) { m[kText + 0x300] ^= 0x01; }},
        {"the last code byte", [](Bytes& m) { m[kText + 0xFFF] ^= 0x80; }},
        {"a read-only byte", [](Bytes& m) { m[kRdata + 0x7FF] ^= 0x01; }},
        {"a byte right after the import address table", [](Bytes& m) { m[kImportTable + kImportTableSize] ^= 0x01; }},
        {"a byte in the zero-filled tail", [](Bytes& m) { m[kRdata + 0x1000] = 1; }},
        {"a relocated code pointer", [](Bytes& m) { m[kCodePointer] ^= 0x10; }},
        {"a relocated read-only pointer, high half", [](Bytes& m) { m[kReadOnlyPointer + 7] ^= 0x01; }},
        {"a header field", [=](Bytes& m) { m[entry_point] ^= 0x01; }},
        {"ImageBase neither the file's nor the load address",
         [](Bytes& m) { fixtures::put_u64_le(m, image_base_field(m), kElsewhere + 0x10000); }},
        {"an image a page short", [](Bytes& m) { m.resize(m.size() - 0x1000); }},
        {"an image a byte long", [](Bytes& m) { m.push_back(0); }},
    };
    const Bytes file = program();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes memory = fixtures::map_image(file, kElsewhere);
        c.change(memory);
        EXPECT_EQ(outcome(file, memory, kElsewhere), "the file differs from the running program");
    }

    // The file's pointers not moved for the address the image was loaded at.
    EXPECT_EQ(outcome(file, fixtures::map_image(file, kBase), kElsewhere), "the file differs from the running program");
    // Another program's image altogether.
    Bytes other = program();
    other[0x1000 + 0x300] ^= 0x01;
    EXPECT_EQ(outcome(other, fixtures::map_image(file, kBase), kBase), "the file differs from the running program");
}

TEST(RunningImage, MalformedFilesAreRefused) {
    struct Case {
        std::string name;
        std::function<void(Bytes& file)> change;
        std::string expected;
    };
    const auto reloc_header = [](const Bytes& f) { return fixtures::section_header_offset(f, 3); };
    const auto reloc_data = [=](const Bytes& f) { return u32_at(f, reloc_header(f) + 20); };
    const std::vector<Case> cases = {
        {"not MZ", [](Bytes& f) { f[0] = 'Z'; }, "not a Windows executable"},
        {"PE header past the end", [](Bytes& f) { fixtures::put_u32_le(f, 60, 0xFFFFFF00); }, "not a Windows executable"},
        {"cut inside the headers", [](Bytes& f) { f.resize(0x200); }, "invalid PE section table"},
        {"unknown optional header", [](Bytes& f) { fixtures::put_u16_le(f, 0x80 + 24, 0x0107); }, "invalid PE section table"},
        {"section table past the headers", [](Bytes& f) { fixtures::put_u16_le(f, 0x80 + 6, 0x0100); },
         "invalid PE section table"},
        {"headers larger than the image", [](Bytes& f) { fixtures::put_u32_le(f, 0x80 + 24 + 60, 0x100000); },
         "invalid PE section table"},
        {"section past the image",
         [](Bytes& f) { fixtures::put_u32_le(f, fixtures::section_header_offset(f, 2) + 8, 0x100000); },
         "invalid PE section table"},
        {"raw data past the file",
         [](Bytes& f) { fixtures::put_u32_le(f, fixtures::section_header_offset(f, 1) + 20, 0x7FFFF000); },
         "invalid PE section table"},
        {"sections overlapping",
         [](Bytes& f) { fixtures::put_u32_le(f, fixtures::section_header_offset(f, 1) + 12, kText + 0x800); },
         "invalid PE section table"},
        {"a section over the headers",
         [](Bytes& f) { fixtures::put_u32_le(f, fixtures::section_header_offset(f, 0) + 12, 0x800); },
         "invalid PE section table"},
        {"a section that cannot be read",
         [](Bytes& f) { fixtures::put_u32_le(f, fixtures::section_header_offset(f, 0) + 36, 0x20000020); },
         "invalid PE section table"},
        {"relocation directory past the image",
         [](Bytes& f) { fixtures::put_u32_le(f, fixtures::data_directory_offset(f) + 5 * 8 + 4, 0x7FFFFFFF); },
         "invalid PE section table"},
        {"relocation directory in no section's raw data",
         [](Bytes& f) { fixtures::put_u32_le(f, fixtures::data_directory_offset(f) + 5 * 8, kRdata + 0x0FF0); },
         "invalid base relocation table"},
        {"a block shorter than its header", [=](Bytes& f) { fixtures::put_u32_le(f, reloc_data(f) + 4, 4); },
         "invalid base relocation table"},
        {"a block longer than the table", [=](Bytes& f) { fixtures::put_u32_le(f, reloc_data(f) + 4, 0x1000); },
         "invalid base relocation table"},
        {"a block of odd length", [=](Bytes& f) { fixtures::put_u32_le(f, reloc_data(f) + 4, 11); },
         "invalid base relocation table"},
        {"an unsupported relocation type", [=](Bytes& f) { fixtures::put_u16_le(f, reloc_data(f) + 8, 0x5010); },
         "invalid base relocation table"},
        {"two relocations over the same bytes", [=](Bytes& f) { fixtures::put_u16_le(f, reloc_data(f) + 10, 0xA014); },
         "invalid base relocation table"},
        {"a relocation in the headers", [=](Bytes& f) { fixtures::put_u32_le(f, reloc_data(f), 0); },
         "base relocation outside the image's sections"},
        {"a relocation past the image", [=](Bytes& f) { fixtures::put_u32_le(f, reloc_data(f), 0x7FFF0000); },
         "base relocation outside the image's sections"},
        {"a relocation across the end of a section",
         [=](Bytes& f) { fixtures::put_u16_le(f, reloc_data(f) + 8, 0xAFFC); }, "base relocation outside the image's sections"},
    };
    const Bytes file = program();
    const Bytes memory = fixtures::map_image(file, kBase);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes changed = file;
        c.change(changed);
        EXPECT_EQ(outcome(changed, memory, kBase), c.expected);
    }
}

}  // namespace
}  // namespace brindlecove
