#include "own_file.hpp"

#include <string>

#include "tag/running_image.hpp"

namespace brindlecove {

Result<FileBytes> hold_own_file(System& system) {
    static constexpr const char* kContext = "checking the setup executable's own file";
    Result<HeldImage> held = system.hold_own_image();
    if (!held) return std::unexpected(held.error().context(kContext));
    if (held->running) {
        const std::expected<void, InstallerError> checked =
            check_running_image(held->file.bytes(), held->running->memory, held->running->address);
        if (!checked) return std::unexpected(Error(std::string(checked.error().message())).context(kContext));
    }
    return std::move(held->file);
}

}  // namespace brindlecove
