// Native builds run no installation, so there is nothing to elevate for; they answer plainly.
#include <unistd.h>

#include <memory>

#include "platform.hpp"

namespace brindlecove {
namespace {

class PosixElevation final : public Elevation {
public:
    bool is_elevated() override { return geteuid() == 0; }
    Result<std::int32_t> relaunch_elevated() override {
        return std::unexpected(Error("elevation is only available on Windows"));
    }
};

}  // namespace

std::unique_ptr<Elevation> make_elevation() { return std::make_unique<PosixElevation>(); }

}  // namespace brindlecove
