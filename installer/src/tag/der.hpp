#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "installer_error.hpp"

namespace brindlecove {

// One DER element as read (ITU-T X.690). All offsets are absolute positions in the buffer that
// was read, so elements found at any depth can be compared and sliced directly.
struct DerElement {
    std::uint8_t tag = 0;              // the first byte, taken whole
    std::uint64_t start = 0;           // offset of the tag byte
    std::uint64_t value_start = 0;     // offset of the first value byte
    std::uint64_t end = 0;             // offset just past the last value byte

    [[nodiscard]] constexpr std::uint64_t value_size() const noexcept { return end - value_start; }
    bool operator==(const DerElement&) const = default;
};

// Most elements one range may hold.
inline constexpr std::size_t kMaxDerChildren = 256;

// Reads the element that starts at position and must end at or before limit (and the end of
// the buffer). Accepts only definite, minimal lengths of up to four length bytes. On success
// the position moves to the element's end; on failure it is unchanged.
std::expected<DerElement, InstallerError> read_element(std::span<const std::uint8_t> buffer,
                                                       std::uint64_t& position, std::uint64_t limit);

// The elements that follow one another from start and exactly fill [start, end), in order.
// Does not descend into them.
std::expected<std::vector<DerElement>, InstallerError> read_children(std::span<const std::uint8_t> buffer,
                                                                     std::uint64_t start, std::uint64_t end);

// Shorthand for read_children over an element's value.
inline std::expected<std::vector<DerElement>, InstallerError> read_children(std::span<const std::uint8_t> buffer,
                                                                            const DerElement& element) {
    return read_children(buffer, element.value_start, element.end);
}

}  // namespace brindlecove
