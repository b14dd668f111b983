/*
 * Builds error chains from the inside out and prints them from the outside in.
 */
#include "error.hpp"

namespace brindlecove {

Error Error::context(std::string message) const {
    Error outer(std::move(message));
    outer.cause_ = std::make_shared<const Error>(*this);
    return outer;
}

std::string Error::message_chain() const {
    std::string chain = message_;
    // "open" wrapped by context("read") gives "read: open".
    for (const Error* e = cause(); e != nullptr; e = e->cause()) {
        chain += ": ";
        chain += e->message_;
    }
    return chain;
}

}  // namespace brindlecove
