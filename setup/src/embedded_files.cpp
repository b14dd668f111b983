#include "embedded_files.hpp"

#include <array>
#include <vector>

#include "embedded.hpp"
#include "tag/pe_layout.hpp"
#include "tag/tag.hpp"
#include "tag/tag_writer.hpp"

namespace brindlecove {

Result<void> write_whole_file(System& system, const std::string& path, std::span<const std::uint8_t> bytes) {
    Result<std::unique_ptr<FileWriter>> file = system.create_file(path);
    if (!file) return std::unexpected(file.error());
    if (auto r = (*file)->write_all(bytes); !r) return r;
    return (*file)->finish();
}

Result<void> write_agent_runner(System& system, const std::string& path) {
    return write_whole_file(system, path, runner_image());
}

Result<void> write_removal_copy(System& system, const std::string& path) {
    Result<std::string> own = system.own_image_path();
    if (!own) return std::unexpected(own.error());
    // Create-always on the image itself would truncate the file being copied.
    Result<bool> itself = system.same_file(*own, path);
    if (!itself) return std::unexpected(itself.error());
    if (*itself) return std::unexpected(Error("the removal copy cannot be written over the setup executable itself"));
    Result<FileBytes> image = system.read_file(*own);
    if (!image) return std::unexpected(image.error());

    // Written in pieces (everything up to the CheckSum, the CheckSum, up to the length field,
    // zeros, the rest), the unchanged ones copied from the file by the system where it can; the
    // result is what clear_profile gives with the CheckSum that goes with it, derived from the
    // file's own at a cost that does not grow with the file.
    const std::span<const std::uint8_t> bytes = image->bytes();
    const std::expected<TagLocation, InstallerError> tag = find_tag(bytes);
    if (!tag) return std::unexpected(Error(tag.error().text()));
    const std::expected<PeHeaders, InstallerError> headers = read_pe_headers(bytes);
    if (!headers) return std::unexpected(Error(headers.error().text()));

    const std::size_t field = static_cast<std::size_t>(headers->checksum_offset);
    const std::size_t cleared_from = static_cast<std::size_t>(tag->start) + kTagLengthOffset;
    const std::size_t cleared_to = static_cast<std::size_t>(tag->end);
    if (field + 4 > cleared_from) return std::unexpected(Error("installer template: invalid PE offset"));
    static constexpr std::array<std::uint8_t, kTagBufferSize> zeros{};
    const std::span<const std::uint8_t> cleared = std::span(zeros).first(cleared_to - cleared_from);
    const std::uint32_t checksum = updated_pe_checksum(bytes, field, cleared_from, cleared);
    const std::array<std::uint8_t, 4> checksum_bytes = {
        static_cast<std::uint8_t>(checksum), static_cast<std::uint8_t>(checksum >> 8),
        static_cast<std::uint8_t>(checksum >> 16), static_cast<std::uint8_t>(checksum >> 24)};

    Result<std::unique_ptr<FileWriter>> file = system.create_file(path);
    if (!file) return std::unexpected(file.error());
    if (auto r = (*file)->write_range(*image, 0, field); !r) return r;
    if (auto r = (*file)->write_all(checksum_bytes); !r) return r;
    if (auto r = (*file)->write_range(*image, field + 4, cleared_from - field - 4); !r) return r;
    if (auto r = (*file)->write_all(cleared); !r) return r;
    if (auto r = (*file)->write_range(*image, cleared_to, bytes.size() - cleared_to); !r) return r;
    return (*file)->finish();
}

}  // namespace brindlecove
