#include "embedded_files.hpp"

#include <array>
#include <vector>

#include "embedded.hpp"
#include "tag/tag.hpp"

namespace brindlecove {

Result<void> write_whole_file(System& system, const std::string& path, std::span<const std::uint8_t> bytes) {
    Result<std::unique_ptr<FileWriter>> file = system.create_file(path);
    if (!file) return std::unexpected(file.error());
    return (*file)->write_all(bytes);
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

    // Written in three pieces (everything up to the length field, zeros, the rest), the unchanged
    // ones copied from the file by the system where it can; the result is byte for byte what
    // clear_profile gives.
    const std::span<const std::uint8_t> bytes = image->bytes();
    const std::expected<TagLocation, InstallerError> tag = find_tag(bytes);
    if (!tag) return std::unexpected(Error(tag.error().text()));

    const std::size_t cleared_from = static_cast<std::size_t>(tag->start) + kTagLengthOffset;
    const std::size_t cleared_to = static_cast<std::size_t>(tag->end);
    static constexpr std::array<std::uint8_t, kTagBufferSize> zeros{};

    Result<std::unique_ptr<FileWriter>> file = system.create_file(path);
    if (!file) return std::unexpected(file.error());
    if (auto r = (*file)->write_range(*image, 0, cleared_from); !r) return r;
    if (auto r = (*file)->write_all(std::span(zeros).first(cleared_to - cleared_from)); !r) return r;
    return (*file)->write_range(*image, cleared_to, bytes.size() - cleared_to);
}

}  // namespace brindlecove
