#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "error.hpp"
#include "system.hpp"

// The two files that the installation script asks this executable to write.
namespace brindlecove {

// Writes the embedded agent runner, whole, to `path`.
Result<void> write_agent_runner(System& system, const std::string& path);

// Writes a copy of this executable's file whose installer profile is cleared.
Result<void> write_removal_copy(System& system, const std::string& path);

// The removal copy's content: an image of this executable with its installer profile cleared
// and the CheckSum that goes with it.
class ClearedImage {
public:
    // Fails, before anything is written, on an image without a tag buffer.
    static Result<ClearedImage> of(FileBytes image);
    // As `of`; an image without any tag buffer (a build that no template was made of yet)
    // carries no profile, and is taken whole as it is.
    static Result<ClearedImage> of_any(FileBytes image);
    // Writes the whole content and finishes the file.
    Result<void> write_to(FileWriter& file) const;

private:
    ClearedImage() = default;

    FileBytes image_;
    bool whole_ = false;
    std::size_t checksum_field_ = 0;
    std::size_t cleared_from_ = 0;
    std::size_t cleared_to_ = 0;
    std::array<std::uint8_t, 4> checksum_{};
};

}  // namespace brindlecove
