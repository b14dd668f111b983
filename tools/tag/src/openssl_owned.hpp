#pragma once

#include <memory>

// An OpenSSL object owned by a unique_ptr that frees it with the library's own function.
namespace brindlecove::tag_tool {

template <auto Free>
struct OpenSslFree {
    template <typename T>
    void operator()(T* p) const noexcept { Free(p); }
};

template <typename T, auto Free>
using Owned = std::unique_ptr<T, OpenSslFree<Free>>;

}  // namespace brindlecove::tag_tool
