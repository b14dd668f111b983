#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace brindlecove {

// An error of the setup executable: a message and, optionally, the error that caused it.
// Causes are shared and immutable, so wrapping an error never copies its chain.
class Error {
public:
    explicit Error(std::string message) : message_(std::move(message)) {}

    // A new error whose cause is this one: "context: <this chain>".
    [[nodiscard]] Error context(std::string message) const;

    [[nodiscard]] const std::string& message() const noexcept { return message_; }
    [[nodiscard]] const Error* cause() const noexcept { return cause_.get(); }

    // The message followed, for each cause from the outermost inwards, by ": " and its message.
    [[nodiscard]] std::string message_chain() const;

private:
    std::string message_;
    std::shared_ptr<const Error> cause_;
};

template <typename T>
using Result = std::expected<T, Error>;

// The operating system's text for an error code, " (os error ", the code, ")".
// Implemented once per platform (FormatMessageW on Windows, strerror on POSIX).
[[nodiscard]] Error system_error(std::uint32_t code);

}  // namespace brindlecove
