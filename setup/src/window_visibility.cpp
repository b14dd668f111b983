/*
 * Decides whether windows can be seen; an empty session compares unequal to 0 and falls through to
 * the station.
 */
#include "window_visibility.hpp"

namespace brindlecove {

bool windows_visible_in(std::optional<bool> station_visible, std::optional<std::uint32_t> session) noexcept {
    if (session == 0u) return false;
    return station_visible.value_or(true);
}

}  // namespace brindlecove
