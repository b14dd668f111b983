#include "running_image.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "byte_cursor.hpp"
#include "pe_layout.hpp"

namespace brindlecove {
namespace {

using Bytes = std::span<const std::uint8_t>;

constexpr std::string_view kNotAnImage = "not a Windows executable";
constexpr std::string_view kBadHeaders = "invalid PE section table";
constexpr std::string_view kBadRelocations = "invalid base relocation table";
constexpr std::string_view kRelocationOutside = "base relocation outside the image's sections";
constexpr std::string_view kDiffers = "the file differs from the running program";

constexpr std::uint32_t kSectionReadable = 0x40000000;
constexpr std::uint32_t kSectionWritable = 0x80000000;
constexpr std::uint64_t kSectionHeaderSize = 40;
constexpr std::uint64_t kRelocationDirectory = 5;
constexpr std::uint64_t kImportAddressTableDirectory = 12;
constexpr std::uint16_t kRelocationPadding = 0;   // IMAGE_REL_BASED_ABSOLUTE
constexpr std::uint16_t kRelocationHighLow = 3;   // IMAGE_REL_BASED_HIGHLOW
constexpr std::uint16_t kRelocationDir64 = 10;    // IMAGE_REL_BASED_DIR64

std::unexpected<InstallerError> fail(std::string_view message) {
    return std::unexpected(InstallerError::template_error(message));
}

struct Section {
    std::uint64_t start = 0;      // RVA
    std::uint64_t end = 0;        // RVA past its virtual size
    std::uint64_t raw_end = 0;    // RVA past the bytes that come from the file; zeros after
    std::uint64_t raw_offset = 0; // where those bytes lie in the file
    bool writable = false;
};

// A base relocation: the loader adds the load address's distance from ImageBase to the 4 or 8
// bytes at this RVA.
struct Slot {
    std::uint64_t rva = 0;
    std::uint64_t width = 0;
};

struct Range {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
};

struct Layout {
    std::uint64_t image_base = 0;
    std::uint64_t image_base_field = 0;  // file offset of ImageBase in the optional header
    std::uint64_t image_base_width = 0;  // 8 (PE32+) or 4 (PE32)
    std::uint64_t size_of_image = 0;
    std::uint64_t size_of_headers = 0;
    std::vector<Section> sections;
    Range relocations;
    Range import_address_table;
};

// Reads of header fields that remember whether any of them fell outside the bytes.
class Fields {
public:
    explicit Fields(Bytes bytes) : bytes_(bytes) {}
    std::uint64_t u16(std::uint64_t offset) { return take(u16_le_at(bytes_, offset)); }
    std::uint64_t u32(std::uint64_t offset) { return take(u32_le_at(bytes_, offset)); }
    std::uint64_t u64(std::uint64_t offset) { return take(u64_le_at(bytes_, offset)); }
    [[nodiscard]] bool ok() const noexcept { return ok_; }

private:
    template <typename T>
    std::uint64_t take(std::optional<T> value) {
        ok_ = ok_ && value.has_value();
        return value.value_or(0);
    }

    Bytes bytes_;
    bool ok_ = true;
};

std::optional<Range> directory(Fields& fields, std::uint64_t directories, std::uint64_t count, std::uint64_t index,
                               std::uint64_t size_of_image) {
    if (index >= count) return Range{};
    const std::uint64_t rva = fields.u32(directories + index * 8);
    const std::uint64_t size = fields.u32(directories + index * 8 + 4);
    if (size == 0) return Range{};
    if (rva + size > size_of_image) return std::nullopt;
    return Range{rva, rva + size};
}

std::expected<Layout, InstallerError> read_layout(Bytes file) {
    const std::array<std::uint8_t, 2> mz = {'M', 'Z'};
    const std::array<std::uint8_t, 4> pe = {'P', 'E', 0, 0};
    if (file.size() < 64 || !ByteCursor(file).read_equal(mz)) return fail(kNotAnImage);
    Fields fields(file);
    const std::uint64_t e = fields.u32(60);
    if (!ByteCursor(file, std::min<std::uint64_t>(e, file.size())).read_equal(pe)) return fail(kNotAnImage);
    const std::uint64_t section_count = fields.u16(e + 6);
    const std::uint64_t optional_size = fields.u16(e + 20);
    const std::uint64_t optional = e + 24;
    const std::uint64_t magic = fields.u16(optional);

    Layout layout;
    std::uint64_t count_field = 0;
    if (magic == kPe32PlusMagic) {
        layout.image_base_field = optional + 24;
        layout.image_base_width = 8;
        layout.image_base = fields.u64(optional + 24);
        count_field = optional + 108;
    } else if (magic == kPe32Magic) {
        layout.image_base_field = optional + 28;
        layout.image_base_width = 4;
        layout.image_base = fields.u32(optional + 28);
        count_field = optional + 92;
    } else {
        return fail(kBadHeaders);
    }
    layout.size_of_image = fields.u32(optional + 56);
    layout.size_of_headers = fields.u32(optional + 60);
    const std::uint64_t directory_count = fields.u32(count_field);
    const std::uint64_t directories = count_field + 4;
    const std::uint64_t table = optional + optional_size;
    const std::uint64_t table_end = table + section_count * kSectionHeaderSize;
    if (!fields.ok() || directory_count > 16 || directories + directory_count * 8 > table ||
        table_end > layout.size_of_headers || layout.size_of_headers > file.size() ||
        layout.size_of_headers > layout.size_of_image) {
        return fail(kBadHeaders);
    }

    const std::optional<Range> relocations =
        directory(fields, directories, directory_count, kRelocationDirectory, layout.size_of_image);
    const std::optional<Range> iat =
        directory(fields, directories, directory_count, kImportAddressTableDirectory, layout.size_of_image);
    if (!relocations || !iat) return fail(kBadHeaders);
    layout.relocations = *relocations;
    layout.import_address_table = *iat;

    // In ascending order of address, none overlapping another or the headers, each inside the
    // image and its raw data inside the file, as the loader requires.
    std::uint64_t previous_end = layout.size_of_headers;
    for (std::uint64_t i = 0; i < section_count; ++i) {
        const std::uint64_t h = table + i * kSectionHeaderSize;
        const std::uint64_t virtual_size = fields.u32(h + 8);
        const std::uint64_t start = fields.u32(h + 12);
        const std::uint64_t raw_size = fields.u32(h + 16);
        const std::uint64_t raw_offset = fields.u32(h + 20);
        const std::uint64_t characteristics = fields.u32(h + 36);
        // A virtual size of 0 is the raw size, as the loader takes it.
        const std::uint64_t size = virtual_size != 0 ? virtual_size : raw_size;
        Section section{start, start + size, start + std::min(size, raw_size), raw_offset,
                        (characteristics & kSectionWritable) != 0};
        if (!fields.ok() || start < previous_end || section.end > layout.size_of_image ||
            (raw_size != 0 && raw_offset + raw_size > file.size()) ||
            (characteristics & (kSectionReadable | kSectionWritable)) == 0) {
            return fail(kBadHeaders);
        }
        previous_end = section.end;
        layout.sections.push_back(section);
    }
    return layout;
}

// The section that holds [start, start + length) whole, if one does.
const Section* section_holding(const Layout& layout, std::uint64_t start, std::uint64_t length) {
    for (const Section& s : layout.sections) {
        if (start >= s.start && start + length <= s.end) return &s;
    }
    return nullptr;
}

std::expected<std::vector<Slot>, InstallerError> read_relocations(Bytes file, const Layout& layout) {
    std::vector<Slot> slots;
    if (layout.relocations.end == layout.relocations.start) return slots;
    const std::uint64_t length = layout.relocations.end - layout.relocations.start;
    const Section* holder = section_holding(layout, layout.relocations.start, length);
    if (holder == nullptr || layout.relocations.end > holder->raw_end) return fail(kBadRelocations);
    const std::uint64_t offset = holder->raw_offset + (layout.relocations.start - holder->start);
    const std::optional<Bytes> table = byte_range(file, offset, offset + length);
    if (!table) return fail(kBadRelocations);

    ByteCursor cursor(*table);
    while (cursor.remaining() > 0) {
        const auto page = cursor.read_u32_le();
        const auto block = cursor.read_u32_le();
        if (!page || !block || *block < 8 || (*block - 8) % 2 != 0 || *block - 8 > cursor.remaining()) {
            return fail(kBadRelocations);
        }
        for (std::uint64_t i = 0; i < (*block - 8) / 2; ++i) {
            const std::uint16_t entry = cursor.read_u16_le().value_or(0);
            const std::uint16_t type = entry >> 12;
            const std::uint64_t rva = std::uint64_t{*page} + (entry & 0x0FFF);
            std::uint64_t width = 0;
            if (type == kRelocationPadding) continue;
            if (type == kRelocationHighLow) {
                width = 4;
            } else if (type == kRelocationDir64) {
                width = 8;
            } else {
                return fail(kBadRelocations);
            }
            if (section_holding(layout, rva, width) == nullptr) return fail(kRelocationOutside);
            slots.push_back(Slot{rva, width});
        }
    }
    std::ranges::sort(slots, {}, &Slot::rva);
    for (std::size_t i = 1; i < slots.size(); ++i) {
        if (slots[i - 1].rva + slots[i - 1].width > slots[i].rva) return fail(kBadRelocations);
    }
    return slots;
}

class Comparison {
public:
    Comparison(Bytes file, Bytes memory, const Layout& layout, std::uint64_t delta)
        : file_(file), memory_(memory), layout_(layout), delta_(delta) {}

    // The headers as the file has them; ImageBase may also hold the load address.
    [[nodiscard]] bool headers(std::uint64_t address) const {
        const std::uint64_t field = layout_.image_base_field;
        const std::uint64_t width = layout_.image_base_width;
        const auto file_part = [&](std::uint64_t from, std::uint64_t to) { return byte_range(file_, from, to); };
        const auto memory_part = [&](std::uint64_t from, std::uint64_t to) { return byte_range(memory_, from, to); };
        const auto equal = [&](std::uint64_t from, std::uint64_t to) {
            const auto a = file_part(from, to);
            const auto b = memory_part(from, to);
            return a && b && std::ranges::equal(*a, *b);
        };
        if (!equal(0, field) || !equal(field + width, layout_.size_of_headers)) return false;
        const std::optional<std::uint64_t> loaded =
            width == 8 ? u64_le_at(memory_, field) : u32_le_at(memory_, field).transform([](std::uint32_t v) {
                return std::uint64_t{v};
            });
        return loaded && (*loaded == layout_.image_base || *loaded == (address & mask(width)));
    }

    // A section that the program cannot write, relocated; the import address table left out.
    [[nodiscard]] bool section(const Section& s, std::span<const Slot> slots) const {
        auto slot = std::ranges::lower_bound(slots, s.start, {}, &Slot::rva);
        std::uint64_t at = s.start;
        for (; slot != slots.end() && slot->rva < s.end; ++slot) {
            if (!outside_table(s, at, slot->rva) || !relocated(s, *slot)) return false;
            at = slot->rva + slot->width;
        }
        return outside_table(s, at, s.end);
    }

private:
    static constexpr std::uint64_t mask(std::uint64_t width) { return width == 8 ? ~std::uint64_t{0} : 0xFFFFFFFFu; }

    [[nodiscard]] bool overlaps_table(std::uint64_t from, std::uint64_t to) const {
        const Range& iat = layout_.import_address_table;
        return iat.start < iat.end && from < iat.end && iat.start < to;
    }

    // [from, to) outside the import address table.
    [[nodiscard]] bool outside_table(const Section& s, std::uint64_t from, std::uint64_t to) const {
        const Range& iat = layout_.import_address_table;
        if (!overlaps_table(from, to)) return plain(s, from, to);
        return plain(s, from, std::max(from, iat.start)) && plain(s, std::min(to, iat.end), to);
    }

    // The file's bytes up to the section's raw end, zeros after it.
    [[nodiscard]] bool plain(const Section& s, std::uint64_t from, std::uint64_t to) const {
        if (from >= to) return true;
        if (from < s.raw_end) {
            const std::uint64_t upto = std::min(to, s.raw_end);
            const auto a = byte_range(file_, s.raw_offset + (from - s.start), s.raw_offset + (upto - s.start));
            const auto b = byte_range(memory_, from, upto);
            if (!a || !b || !std::ranges::equal(*a, *b)) return false;
            from = upto;
        }
        if (from >= to) return true;
        const auto b = byte_range(memory_, from, to);
        return b && std::ranges::all_of(*b, [](std::uint8_t v) { return v == 0; });
    }

    [[nodiscard]] bool relocated(const Section& s, const Slot& slot) const {
        if (overlaps_table(slot.rva, slot.rva + slot.width)) return true;
        std::uint64_t value = 0;
        for (std::uint64_t i = slot.width; i > 0; --i) {
            const std::uint64_t rva = slot.rva + i - 1;
            std::uint64_t byte = 0;
            if (rva < s.raw_end) {
                const auto b = byte_range(file_, s.raw_offset + (rva - s.start), s.raw_offset + (rva - s.start) + 1);
                if (!b) return false;
                byte = (*b)[0];
            }
            value = (value << 8) | byte;
        }
        const std::uint64_t expected = (value + delta_) & mask(slot.width);
        const std::optional<std::uint64_t> loaded =
            slot.width == 8 ? u64_le_at(memory_, slot.rva)
                            : u32_le_at(memory_, slot.rva).transform([](std::uint32_t v) { return std::uint64_t{v}; });
        return loaded && *loaded == expected;
    }

    Bytes file_;
    Bytes memory_;
    const Layout& layout_;
    std::uint64_t delta_;
};

}  // namespace

std::expected<void, InstallerError> check_running_image(std::span<const std::uint8_t> file,
                                                        std::span<const std::uint8_t> memory,
                                                        std::uint64_t address) {
    const std::expected<Layout, InstallerError> layout = read_layout(file);
    if (!layout) return std::unexpected(layout.error());
    const std::expected<std::vector<Slot>, InstallerError> slots = read_relocations(file, *layout);
    if (!slots) return std::unexpected(slots.error());
    if (memory.size() != layout->size_of_image) return fail(kDiffers);

    // Unsigned arithmetic wraps as the loader's does: an image loaded below its ImageBase.
    const Comparison compare(file, memory, *layout, address - layout->image_base);
    if (!compare.headers(address)) return fail(kDiffers);
    for (const Section& s : layout->sections) {
        if (!s.writable && !compare.section(s, *slots)) return fail(kDiffers);
    }
    return {};
}

}  // namespace brindlecove
