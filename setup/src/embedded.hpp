#pragma once

#include <cstdint>
#include <span>
#include <string_view>

// Files compiled into the executable's read-only data.
namespace brindlecove {

// The agent runner's finished executable, byte for byte.
[[nodiscard]] std::span<const std::uint8_t> runner_image() noexcept;
// The installation script template (UTF-8).
[[nodiscard]] std::string_view script_template() noexcept;
// The payload catalog (UTF-8 JSON).
[[nodiscard]] std::string_view payload_catalog() noexcept;

}  // namespace brindlecove
