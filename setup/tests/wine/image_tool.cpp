// Native helper of the Wine tests: prepares copies of the Windows executable through the
// fixture builder, and checks a removal copy against its source.
//
//   image_tool prepare signed|unsigned IN OUT [PROFILE-FILE]   (no profile file: a template)
//   image_tool fixture OUT PROFILE-FILE                         (a small signed image with a profile)
//   image_tool check-removal-copy SOURCE COPY
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fixtures/fixtures.hpp"
#include "tag/byte_cursor.hpp"
#include "tag/pe_layout.hpp"
#include "tag/tag.hpp"
#include "tag/tag_writer.hpp"

namespace {

// A file that cannot be opened gives an empty vector, the same as an empty file, so callers see no
// separate error for it.
std::vector<std::uint8_t> read_all(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool write_all(const char* path, const std::vector<std::uint8_t>& bytes) {
    // Truncation drops whatever an earlier run left at this path, so a shorter image keeps no old
    // tail.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// Returns the exit code, so that main can print the reason and end in one return statement.
int fail(const std::string& message) {
    std::fprintf(stderr, "image_tool: %s\n", message.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    // The program name is left out, so args[i] is argv[i + 1]: for prepare, args[1] is the signed
    // or unsigned word and argv[3] is IN.
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() >= 4 && args[0] == "prepare") {
        const std::vector<std::uint8_t> image = read_all(argv[3]);
        std::string profile;
        if (args.size() >= 5) {
            const std::vector<std::uint8_t> text = read_all(argv[5]);
            // Line ends at the end of the text are stripped next, so a final newline does not
            // become part of the profile; those inside it stay.
            profile.assign(text.begin(), text.end());
            while (!profile.empty() && (profile.back() == '\n' || profile.back() == '\r')) profile.pop_back();
        }
        const std::vector<std::uint8_t> prepared = args[1] == "signed" ? brindlecove::fixtures::prepare_signed(image, profile)
                                                                       : brindlecove::fixtures::prepare_unsigned(image, profile);
        return write_all(argv[4], prepared) ? 0 : fail("cannot write the prepared copy");
    }
    if (args.size() == 3 && args[0] == "fixture") {
        const std::vector<std::uint8_t> text = read_all(argv[3]);
        std::string profile(text.begin(), text.end());
        while (!profile.empty() && (profile.back() == '\n' || profile.back() == '\r')) profile.pop_back();
        return write_all(argv[2], brindlecove::fixtures::signed_image_with_profile(profile)) ? 0 : fail("cannot write the image");
    }
    if (args.size() == 3 && args[0] == "check-removal-copy") {
        const std::vector<std::uint8_t> source = read_all(argv[2]);
        const std::vector<std::uint8_t> copy = read_all(argv[3]);
        const auto tag = brindlecove::find_tag(source);
        if (!tag) return fail("source has no tag: " + tag.error().text());
        // The loop below indexes both images with one counter, so equal sizes must be settled
        // first.
        if (copy.size() != source.size()) return fail("sizes differ");
        // The CheckSum may change with the tag; it must be right when the source's was.
        const std::uint64_t field = brindlecove::read_pe_headers(source).value().checksum_offset;
        const auto stored = [&](const std::vector<std::uint8_t>& image) { return brindlecove::u32_le_at(image, field).value(); };
        // The source is tested first: if its stored value does not match its computed sum, the
        // copy's value is not judged at all.
        if (stored(source) == brindlecove::pe_checksum(source, field) && stored(copy) != brindlecove::pe_checksum(copy, field)) {
            return fail("the copy's CheckSum is wrong");
        }
        for (std::size_t i = 0; i < copy.size(); ++i) {
            // These four bytes were dealt with above and may differ: with field at 344, offsets
            // 344 to 347 are skipped.
            if (i >= field && i < field + 4) continue;
            // The tag's first 17 bytes must stay as in the source, and the rest up to its end must
            // be zero. With start 1000 and end 1100, bytes 1017 to 1099 must be zero, while 1000
            // to 1016 and everything from 1100 on are compared.
            const bool cleared = i >= tag->start + 17 && i < tag->end;
            if (cleared && copy[i] != 0) return fail("byte " + std::to_string(i) + " of the tag buffer is not zero");
            if (!cleared && copy[i] != source[i]) return fail("byte " + std::to_string(i) + " outside the tag differs");
        }
        return 0;
    }
    // Also reached when a known command comes with the wrong number of arguments.
    return fail("usage: prepare signed|unsigned IN OUT [PROFILE-FILE] | fixture OUT PROFILE-FILE | check-removal-copy SOURCE COPY");
}
