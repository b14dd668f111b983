#include "windows/own_image_win.hpp"

#include <windows.h>
#include <psapi.h>

#include <cstdint>
#include <memory>
#include <utility>

#include "windows/handle_win.hpp"

// ntdll's answer to whether an image view and a file view are of one file, the question the
// loader itself asks. Exported since Windows NT 4; Wine has it too.
extern "C" __declspec(dllimport) LONG NTAPI NtAreMappedFilesTheSame(PVOID File1MappedAsAnImage, PVOID File2MappedAsFile);

namespace brindlecove {
namespace {

Error last_error() { return system_error(GetLastError()); }

// The open file and the view of it, released when the last copy of the bytes goes.
class HeldFile final : public FileOrigin {
public:
    HeldFile(Handle file, void* view) : file_(std::move(file)), view_(view) {}
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;
    ~HeldFile() override { UnmapViewOfFile(view_); }

private:
    Handle file_;
    void* view_;
};

}  // namespace

Result<HeldImage> hold_running_image(const std::wstring& path) {
    // Asked for reading (an open for attributes alone would take no part in sharing) and shared
    // for reading alone: while it is open nobody can write the file, rename it or delete it, and
    // so nobody can put another file at its name.
    // A scanner that has the file open with more than reading lets go of it within moments.
    Handle file;
    for (int attempt = 0; attempt < 20; ++attempt) {
        file = Handle(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
        if (file.valid() || GetLastError() != ERROR_SHARING_VIOLATION) break;
        Sleep(100);
    }
    if (!file.valid()) return std::unexpected(last_error());
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file.get(), &size)) return std::unexpected(last_error());
    Handle mapping(CreateFileMappingW(file.get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
    if (!mapping.valid()) return std::unexpected(last_error());
    void* view = MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 0);
    if (view == nullptr) return std::unexpected(last_error());
    const auto held = std::make_shared<const HeldFile>(std::move(file), view);

    // Opened by the name it was started under, which whoever started it may have given to
    // another file by then (a running program's file can be renamed): it must be the very file
    // that the system mapped this program from.
    HMODULE module = GetModuleHandleW(nullptr);
    if (NtAreMappedFilesTheSame(module, view) != 0) {
        return std::unexpected(Error("the file at its path is not the one it was started from"));
    }
    MODULEINFO info{};
    if (!K32GetModuleInformation(GetCurrentProcess(), module, &info, sizeof info)) return std::unexpected(last_error());

    HeldImage image{FileBytes(std::span(static_cast<const std::uint8_t*>(view), static_cast<std::size_t>(size.QuadPart)),
                              std::shared_ptr<const FileOrigin>(held)),
                    LoadedImage{std::span(static_cast<const std::uint8_t*>(info.lpBaseOfDll), info.SizeOfImage),
                                reinterpret_cast<std::uintptr_t>(info.lpBaseOfDll)}};
    return image;
}

}  // namespace brindlecove
