#include "embedded.hpp"

// Each file is placed in read-only data by a generated assembler file (.incbin), with a
// symbol at its start and a 64-bit length beside it.
extern "C" {
extern const std::uint8_t brindlecove_runner_image_data[];
extern const std::uint64_t brindlecove_runner_image_size;
extern const std::uint8_t brindlecove_script_template_data[];
extern const std::uint64_t brindlecove_script_template_size;
extern const std::uint8_t brindlecove_payload_catalog_data[];
extern const std::uint64_t brindlecove_payload_catalog_size;
}

namespace brindlecove {
namespace {

std::string_view as_text(const std::uint8_t* data, std::uint64_t size) noexcept {
    return {reinterpret_cast<const char*>(data), static_cast<std::size_t>(size)};
}

}  // namespace

std::span<const std::uint8_t> runner_image() noexcept {
    return {brindlecove_runner_image_data, static_cast<std::size_t>(brindlecove_runner_image_size)};
}

std::string_view script_template() noexcept {
    return as_text(brindlecove_script_template_data, brindlecove_script_template_size);
}

std::string_view payload_catalog() noexcept {
    return as_text(brindlecove_payload_catalog_data, brindlecove_payload_catalog_size);
}

}  // namespace brindlecove
