#include "embedded_files.hpp"

#include <array>
#include <vector>

#include "embedded.hpp"
#include "own_file.hpp"
#include "tag/pe_layout.hpp"
#include "tag/tag.hpp"
#include "tag/tag_writer.hpp"

namespace brindlecove {
namespace {

std::span<const std::uint8_t> zeros() {
    static constexpr std::array<std::uint8_t, kTagBufferSize> kZeros{};
    return kZeros;
}

}  // namespace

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
    Result<FileBytes> image = hold_own_file(system);
    if (!image) return std::unexpected(image.error());
    const Result<ClearedImage> copy = ClearedImage::of(std::move(*image));
    if (!copy) return std::unexpected(copy.error());
    Result<std::unique_ptr<FileWriter>> file = system.create_file(path);
    if (!file) return std::unexpected(file.error());
    return copy->write_to(**file);
}

Result<ClearedImage> ClearedImage::of(FileBytes image) {
    // The CheckSum that goes with the cleared bytes, derived from the file's own at a cost that
    // does not grow with the file.
    const std::span<const std::uint8_t> bytes = image.bytes();
    const std::expected<TagLocation, InstallerError> tag = find_tag(bytes);
    if (!tag) return std::unexpected(Error(tag.error().text()));
    const std::expected<PeHeaders, InstallerError> headers = read_pe_headers(bytes);
    if (!headers) return std::unexpected(Error(headers.error().text()));

    ClearedImage out;
    out.checksum_field_ = static_cast<std::size_t>(headers->checksum_offset);
    out.cleared_from_ = static_cast<std::size_t>(tag->start) + kTagLengthOffset;
    out.cleared_to_ = static_cast<std::size_t>(tag->end);
    if (out.checksum_field_ + 4 > out.cleared_from_) return std::unexpected(Error("installer template: invalid PE offset"));
    const std::uint32_t checksum =
        updated_pe_checksum(bytes, out.checksum_field_, out.cleared_from_, zeros().first(out.cleared_to_ - out.cleared_from_));
    out.checksum_ = {static_cast<std::uint8_t>(checksum), static_cast<std::uint8_t>(checksum >> 8),
                     static_cast<std::uint8_t>(checksum >> 16), static_cast<std::uint8_t>(checksum >> 24)};
    out.image_ = std::move(image);
    return out;
}

Result<ClearedImage> ClearedImage::of_any(FileBytes image) {
    Result<ClearedImage> cleared = of(image);
    if (cleared) return cleared;
    const std::span<const std::uint8_t> bytes = image.bytes();
    const std::expected<TagLocation, InstallerError> tag = find_tag(bytes);
    if (tag) return cleared;
    const std::string_view reason = tag.error().message();
    const bool untagged =
        reason == "no Brindlecove tag; use a prepared installer template" || reason == "missing unsigned installer tag";
    if (!untagged || holds_profile_anywhere(bytes)) return cleared;
    ClearedImage out;
    out.image_ = std::move(image);
    out.whole_ = true;
    return out;
}

Result<void> ClearedImage::write_to(FileWriter& file) const {
    if (whole_) {
        if (auto r = file.write_range(image_, 0, image_.bytes().size()); !r) return r;
        return file.finish();
    }
    // In pieces (everything up to the CheckSum, the CheckSum, up to the length field, zeros, the
    // rest), the unchanged ones copied from the file by the system where it can.
    const std::size_t field = checksum_field_;
    if (auto r = file.write_range(image_, 0, field); !r) return r;
    if (auto r = file.write_all(checksum_); !r) return r;
    if (auto r = file.write_range(image_, field + 4, cleared_from_ - field - 4); !r) return r;
    if (auto r = file.write_all(zeros().first(cleared_to_ - cleared_from_)); !r) return r;
    if (auto r = file.write_range(image_, cleared_to_, image_.bytes().size() - cleared_to_); !r) return r;
    return file.finish();
}

}  // namespace brindlecove
