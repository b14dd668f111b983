/*
 * Splits DER bytes into elements by their tag and length, without interpreting tags or values.
 * read_children calls read_element in a loop over one shared position, which each success moves to
 * the next sibling, and hands on the first error unchanged. Callers descend by passing an
 * element's value range back in.
 */
#include "der.hpp"

#include <algorithm>

#include "byte_cursor.hpp"

namespace brindlecove {

namespace {

InstallerError der_error(std::string_view message) { return InstallerError::template_error(message); }

}  // namespace

std::expected<DerElement, InstallerError> read_element(std::span<const std::uint8_t> buffer,
                                                       std::uint64_t& position, std::uint64_t limit) {
    // The limit and the end of the buffer bound the element alike.
    const std::uint64_t bound = std::min<std::uint64_t>(limit, buffer.size());
    // The view is cut at the bound but still begins at offset 0 of the buffer, which keeps cursor
    // positions absolute.
    ByteCursor cursor(buffer.first(static_cast<std::size_t>(bound)), position);

    const auto tag = cursor.read_u8();
    if (!tag) return std::unexpected(der_error("truncated DER"));
    const auto first_length_byte = cursor.read_u8();
    if (!first_length_byte) return std::unexpected(der_error("truncated DER length"));

    std::uint64_t length = *first_length_byte;
    if (*first_length_byte >= 0x80) {
        // Long form: one to four length bytes, no leading zero, and only for lengths of 128 up.
        const std::size_t count = *first_length_byte & 0x7Fu;
        // A count of zero is the indefinite form (0x80), which DER forbids.
        if (count == 0 || count > 4 || cursor.remaining() < count) {
            return std::unexpected(der_error("invalid DER length"));
        }
        const auto length_bytes = cursor.read_bytes(count);
        if (!length_bytes || length_bytes->front() == 0) return std::unexpected(der_error("invalid DER length"));
        length = 0;
        // Big-endian: 82 01 00 has a count of 2 and gives 256.
        for (std::uint8_t byte : *length_bytes) length = (length << 8) | byte;
        // 81 7F ends here, because 127 fits the short form.
        if (length < 0x80) return std::unexpected(der_error("non-minimal DER length"));
    }

    DerElement element;
    element.tag = *tag;
    element.start = position;
    element.value_start = cursor.position();
    const auto end = checked_add(element.value_start, length);
    if (!end || *end > bound) return std::unexpected(der_error("DER value out of bounds"));
    element.end = *end;
    // Written only after the last check, which is what leaves the caller's position alone on
    // failure.
    position = element.end;
    return element;
}

std::expected<std::vector<DerElement>, InstallerError> read_children(std::span<const std::uint8_t> buffer,
                                                                     std::uint64_t start, std::uint64_t end) {
    std::vector<DerElement> children;
    std::uint64_t position = start;
    // An empty range gives an empty list. An element takes at least two bytes and may not pass
    // end, so the loop finishes exactly at end.
    while (position < end) {
        if (children.size() == kMaxDerChildren) return std::unexpected(der_error("too many DER fields"));
        auto element = read_element(buffer, position, end);
        if (!element) return std::unexpected(element.error());
        children.push_back(*element);
    }
    return children;
}

}  // namespace brindlecove
