#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>

namespace brindlecove {

// Offset arithmetic on untrusted values: nullopt instead of a wrap.
constexpr std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b) noexcept {
    if (a > std::numeric_limits<std::uint64_t>::max() - b) return std::nullopt;
    return a + b;
}

// The same for PE file offsets, which are 32-bit quantities in the format.
constexpr std::optional<std::uint64_t> checked_add_u32(std::uint64_t a, std::uint64_t b) noexcept {
    const auto sum = checked_add(a, b);
    if (!sum || *sum > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return sum;
}

// A read-only view of bytes with a position. Every read is bounds-checked and reports failure
// (nullopt / false) instead of touching anything past the view; a failed read leaves the
// position where it was. All binary parsing of the tag library goes through this type.
class ByteCursor {
public:
    constexpr explicit ByteCursor(std::span<const std::uint8_t> bytes, std::uint64_t position = 0) noexcept
        : bytes_(bytes), position_(position) {}

    [[nodiscard]] constexpr std::uint64_t position() const noexcept { return position_; }
    [[nodiscard]] constexpr std::uint64_t size() const noexcept { return bytes_.size(); }
    [[nodiscard]] constexpr std::uint64_t remaining() const noexcept {
        return position_ < size() ? size() - position_ : 0;
    }

    // Moves to an absolute offset inside the view or just past its end.
    constexpr bool seek(std::uint64_t position) noexcept {
        if (position > size()) return false;
        position_ = position;
        return true;
    }

    constexpr bool skip(std::uint64_t count) noexcept {
        if (count > remaining()) return false;
        position_ += count;
        return true;
    }

    constexpr std::optional<std::span<const std::uint8_t>> read_bytes(std::uint64_t count) noexcept {
        if (count > remaining()) return std::nullopt;
        auto out = bytes_.subspan(static_cast<std::size_t>(position_), static_cast<std::size_t>(count));
        position_ += count;
        return out;
    }

    constexpr std::optional<std::uint8_t> read_u8() noexcept {
        const auto bytes = read_bytes(1);
        if (!bytes) return std::nullopt;
        return (*bytes)[0];
    }

    constexpr std::optional<std::uint16_t> read_u16_le() noexcept {
        const auto value = read_le(2);
        if (!value) return std::nullopt;
        return static_cast<std::uint16_t>(*value);
    }

    constexpr std::optional<std::uint32_t> read_u32_le() noexcept {
        const auto value = read_le(4);
        if (!value) return std::nullopt;
        return static_cast<std::uint32_t>(*value);
    }

    constexpr std::optional<std::uint64_t> read_u64_le() noexcept { return read_le(8); }

    // True when the next count bytes exist and are all zero; consumes them.
    constexpr bool read_zeros(std::uint64_t count) noexcept {
        const auto start = position_;
        const auto bytes = read_bytes(count);
        if (!bytes || !std::ranges::all_of(*bytes, [](std::uint8_t b) { return b == 0; })) {
            position_ = start;
            return false;
        }
        return true;
    }

    // True when the next bytes equal expected; consumes them.
    constexpr bool read_equal(std::span<const std::uint8_t> expected) noexcept {
        const auto start = position_;
        const auto bytes = read_bytes(expected.size());
        if (!bytes || !std::ranges::equal(*bytes, expected)) {
            position_ = start;
            return false;
        }
        return true;
    }

private:
    constexpr std::optional<std::uint64_t> read_le(std::size_t count) noexcept {
        const auto bytes = read_bytes(count);
        if (!bytes) return std::nullopt;
        std::uint64_t value = 0;
        for (std::size_t i = count; i > 0; --i) value = (value << 8) | (*bytes)[i - 1];
        return value;
    }

    std::span<const std::uint8_t> bytes_;
    std::uint64_t position_;
};

// Reads at a fixed offset of a buffer (PE header fields).
constexpr std::optional<std::uint16_t> u16_le_at(std::span<const std::uint8_t> bytes, std::uint64_t offset) noexcept {
    ByteCursor cursor(bytes);
    if (!cursor.seek(offset)) return std::nullopt;
    return cursor.read_u16_le();
}

constexpr std::optional<std::uint32_t> u32_le_at(std::span<const std::uint8_t> bytes, std::uint64_t offset) noexcept {
    ByteCursor cursor(bytes);
    if (!cursor.seek(offset)) return std::nullopt;
    return cursor.read_u32_le();
}

constexpr std::optional<std::uint64_t> u64_le_at(std::span<const std::uint8_t> bytes, std::uint64_t offset) noexcept {
    ByteCursor cursor(bytes);
    if (!cursor.seek(offset)) return std::nullopt;
    return cursor.read_u64_le();
}

// The bytes [start, end) of a buffer, or nullopt when the range is not inside it.
constexpr std::optional<std::span<const std::uint8_t>> byte_range(std::span<const std::uint8_t> bytes,
                                                                  std::uint64_t start, std::uint64_t end) noexcept {
    if (end < start) return std::nullopt;
    ByteCursor cursor(bytes);
    if (!cursor.seek(start)) return std::nullopt;
    return cursor.read_bytes(end - start);
}

}  // namespace brindlecove
