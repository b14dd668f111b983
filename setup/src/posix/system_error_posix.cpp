#include <cstring>
#include <string>

#include "error.hpp"

namespace brindlecove {

Error system_error(std::uint32_t code) {
    char buffer[256] = {};
    // GNU strerror_r returns the text, which may or may not live in the buffer.
    const char* text = strerror_r(static_cast<int>(code), buffer, sizeof buffer);
    return Error(std::string(text) + " (os error " + std::to_string(code) + ")");
}

}  // namespace brindlecove
