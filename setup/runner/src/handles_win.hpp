#pragma once

#include <windows.h>

#include <memory>
#include <type_traits>

// Owners for the Win32 handles the runner opens, so that every path closes them.
namespace brindlecove::runner {

struct KernelHandleCloser {
    void operator()(HANDLE handle) const noexcept {
        if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    }
};
using KernelHandle = std::unique_ptr<std::remove_pointer_t<HANDLE>, KernelHandleCloser>;

// CreateFileW reports failure as INVALID_HANDLE_VALUE, most other functions as null.
inline KernelHandle own_file_handle(HANDLE handle) {
    return KernelHandle(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

struct ServiceHandleCloser {
    void operator()(SC_HANDLE handle) const noexcept {
        if (handle != nullptr) CloseServiceHandle(handle);
    }
};
using ServiceHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ServiceHandleCloser>;

struct LocalMemoryFree {
    void operator()(void* memory) const noexcept {
        if (memory != nullptr) LocalFree(memory);
    }
};

}  // namespace brindlecove::runner
