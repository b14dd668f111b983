#pragma once

#include <cstdint>
#include <optional>

namespace brindlecove {

// Whether someone can see a window of this process. `station_visible` is whether its window
// station has WSF_VISIBLE; `session` its session id; either is empty when the query failed.
// Nobody sees session 0's desktop, whatever its station says; a station without WSF_VISIBLE is
// a service's; a failed query keeps the ordinary window mode.
[[nodiscard]] bool windows_visible_in(std::optional<bool> station_visible, std::optional<std::uint32_t> session) noexcept;

}  // namespace brindlecove
