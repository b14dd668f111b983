// Any bytes as an executable's file, checked against the same bytes as the image the loader
// mapped, padded to whole pages, at an address taken from the input: nothing crashes or reads
// outside either view, and every refusal is one of the fixed messages.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "tag/running_image.hpp"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace brindlecove;
    if (size < 8) return 0;
    const std::span<const std::uint8_t> input(data, size);
    std::uint64_t address = 0;
    for (std::size_t i = 8; i > 0; --i) address = (address << 8) | input[i - 1];
    const std::span<const std::uint8_t> file = input.subspan(8);

    std::vector<std::uint8_t> memory(file.begin(), file.end());
    memory.resize((memory.size() + 0xFFF) / 0x1000 * 0x1000, 0);
    for (const std::span<const std::uint8_t> loaded : {file, std::span<const std::uint8_t>(memory)}) {
        const auto checked = check_running_image(file, loaded, address);
        require(checked || checked.error().variant() == InstallerError::Variant::Template);
    }
    return 0;
}
