#include "tag/der.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace brindlecove {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes repeat(Bytes unit, std::size_t times) {
    Bytes out;
    for (std::size_t i = 0; i < times; ++i) out.insert(out.end(), unit.begin(), unit.end());
    return out;
}

Bytes with_value(Bytes header, std::size_t value_size) {
    header.resize(header.size() + value_size, 0xAB);
    return header;
}

struct ElementCase {
    std::string name;
    Bytes buffer;
    std::uint64_t position;
    std::uint64_t limit;
    // The element read, or the message of the error.
    std::variant<DerElement, std::string> expected;
};

TEST(DerReadElement, ReadsOrRejectsOneElement) {
    const std::vector<ElementCase> cases = {
        {"empty sequence", {0x30, 0x00}, 0, 2, DerElement{0x30, 0, 2, 2}},
        {"short form", {0x04, 0x03, 1, 2, 3, 0xFF}, 0, 6, DerElement{0x04, 0, 2, 5}},
        {"absolute offsets", {0xFF, 0xFF, 0x02, 0x01, 0x05}, 2, 5, DerElement{0x02, 2, 4, 5}},
        {"short form 127", with_value({0x04, 0x7F}, 127), 0, 129, DerElement{0x04, 0, 2, 129}},
        {"long form 128", with_value({0x04, 0x81, 0x80}, 128), 0, 131, DerElement{0x04, 0, 3, 131}},
        {"long form two bytes", with_value({0x04, 0x82, 0x01, 0x00}, 256), 0, 260, DerElement{0x04, 0, 4, 260}},
        {"long form three bytes", with_value({0x04, 0x83, 0x01, 0x00, 0x00}, 65536), 0, 65541,
         DerElement{0x04, 0, 5, 65541}},
        {"high tag number byte kept as is", {0x1F, 0x01, 0x00}, 0, 3, DerElement{0x1F, 0, 2, 3}},
        {"any tag accepted", {0xFF, 0x00}, 0, 2, DerElement{0xFF, 0, 2, 2}},
        {"limit beyond buffer is clamped", {0x05, 0x00}, 0, 100, DerElement{0x05, 0, 2, 2}},

        {"position at limit", {0x30, 0x00}, 0, 0, std::string("truncated DER")},
        {"position at end of buffer", {0x30, 0x00}, 2, 5, std::string("truncated DER")},
        {"position past end of buffer", {0x30, 0x00}, 9, 12, std::string("truncated DER")},
        {"empty buffer", {}, 0, 0, std::string("truncated DER")},
        {"lone tag byte", {0x30}, 0, 1, std::string("truncated DER length")},
        {"length byte beyond limit", {0x30, 0x00}, 0, 1, std::string("truncated DER length")},
        {"indefinite length", {0x30, 0x80, 0x00, 0x00}, 0, 4, std::string("invalid DER length")},
        {"five length bytes", {0x04, 0x85, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00}, 0, 8, std::string("invalid DER length")},
        {"leading zero length byte", {0x04, 0x82, 0x00, 0xFF}, 0, 4, std::string("invalid DER length")},
        {"length bytes past limit", {0x04, 0x82, 0x01, 0x00}, 0, 3, std::string("invalid DER length")},
        {"length bytes past buffer", {0x04, 0x84, 0x01}, 0, 3, std::string("invalid DER length")},
        {"non-minimal 127", with_value({0x04, 0x81, 0x7F}, 127), 0, 130, std::string("non-minimal DER length")},
        {"non-minimal zero", {0x04, 0x81, 0x01, 0x00}, 0, 4, std::string("non-minimal DER length")},
        {"four length bytes, largest value", {0x04, 0x84, 0xFF, 0xFF, 0xFF, 0xFF}, 0, 6,
         std::string("DER value out of bounds")},
        {"value one past limit", {0x30, 0x03, 0x05, 0x00, 0x00}, 0, 4, std::string("DER value out of bounds")},
        {"value one past buffer", {0x04, 0x02, 0x01}, 0, 3, std::string("DER value out of bounds")},
    };
    for (const ElementCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint64_t position = c.position;
        const auto result = read_element(c.buffer, position, c.limit);
        if (const auto* element = std::get_if<DerElement>(&c.expected)) {
            ASSERT_TRUE(result.has_value()) << result.error().message();
            EXPECT_EQ(*result, *element);
            EXPECT_EQ(position, element->end);
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().message(), std::get<std::string>(c.expected));
            EXPECT_EQ(result.error().variant(), InstallerError::Variant::Template);
            EXPECT_EQ(result.error().text(), "installer template: " + std::get<std::string>(c.expected));
            EXPECT_EQ(position, c.position);
        }
    }
}

struct ChildrenCase {
    std::string name;
    Bytes buffer;
    std::uint64_t start;
    std::uint64_t end;
    std::variant<std::size_t, std::string> expected;  // element count or message
};

TEST(DerReadChildren, ListsOrRejectsARange) {
    const std::vector<ChildrenCase> cases = {
        {"empty range", {0x30, 0x00}, 2, 2, std::size_t{0}},
        {"three elements", {0x02, 0x01, 0x01, 0x30, 0x00, 0x04, 0x01, 0x07}, 0, 8, std::size_t{3}},
        {"256 elements", repeat({0x05, 0x00}, 256), 0, 512, std::size_t{256}},
        {"257 elements", repeat({0x05, 0x00}, 257), 0, 514, std::string("too many DER fields")},
        {"last byte a lone tag", {0x05, 0x00, 0x30}, 0, 3, std::string("truncated DER length")},
        {"element crosses the range end", {0x05, 0x00, 0x04, 0x02, 0x01, 0x02}, 0, 5,
         std::string("DER value out of bounds")},
        {"range beyond buffer", {0x05, 0x00}, 0, 4, std::string("truncated DER")},
        {"bad length inside", {0x05, 0x00, 0x04, 0x80}, 0, 4, std::string("invalid DER length")},
        {"non-minimal inside", {0x04, 0x81, 0x05, 1, 2, 3, 4, 5}, 0, 8, std::string("non-minimal DER length")},
    };
    for (const ChildrenCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = read_children(c.buffer, c.start, c.end);
        if (const auto* count = std::get_if<std::size_t>(&c.expected)) {
            ASSERT_TRUE(result.has_value()) << result.error().message();
            EXPECT_EQ(result->size(), *count);
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().message(), std::get<std::string>(c.expected));
        }
    }
}

TEST(DerReadChildren, ElementsFillTheRangeInOrder) {
    const Bytes buffer = {0x30, 0x08, 0x02, 0x01, 0x01, 0x31, 0x00, 0x04, 0x01, 0x07};
    std::uint64_t position = 0;
    const auto outer = read_element(buffer, position, buffer.size());
    ASSERT_TRUE(outer.has_value());
    const auto children = read_children(buffer, *outer);
    ASSERT_TRUE(children.has_value());
    const std::vector<DerElement> expected = {{0x02, 2, 4, 5}, {0x31, 5, 7, 7}, {0x04, 7, 9, 10}};
    EXPECT_EQ(*children, expected);
    // The reader does not descend: the empty SET is one element, its (empty) value not listed.
    const auto inner = read_children(buffer, (*children)[1]);
    ASSERT_TRUE(inner.has_value());
    EXPECT_TRUE(inner->empty());
}

}  // namespace
}  // namespace brindlecove
