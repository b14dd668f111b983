// Prints the version resource of an executable as Windows reads it (GetFileVersionInfoW and
// VerQueryValueW, as Explorer's details and inventory tools do): the fixed file and product
// versions and file type, then each string of the first translation, one "Name=Value" line
// each, in UTF-8 on standard output; a string that is not there gives "Name is missing".
//
// Usage: version-probe.exe FILE
// Exits 1 when the file has no readable version resource.
#include <windows.h>

#include <array>
#include <cwchar>
#include <string>
#include <vector>

namespace {

void write_line(const std::wstring& text) {
    const std::wstring line = text + L"\n";
    const int length = static_cast<int>(line.size());
    const int size = WideCharToMultiByte(CP_UTF8, 0, line.data(), length, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return;
    std::string bytes(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, line.data(), length, bytes.data(), size, nullptr, nullptr);
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

std::wstring dotted(DWORD most, DWORD least) {
    return std::to_wstring(most >> 16) + L"." + std::to_wstring(most & 0xFFFF) + L"." +
           std::to_wstring(least >> 16) + L"." + std::to_wstring(least & 0xFFFF);
}

std::wstring hex4(unsigned value) {
    constexpr wchar_t digits[] = L"0123456789abcdef";
    std::wstring out;
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(digits[(value >> shift) & 0xF]);
    return out;
}

int fail(const std::wstring& message) {
    write_line(message + L" (error " + std::to_wstring(GetLastError()) + L")");
    return 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        write_line(L"usage: version-probe.exe FILE");
        return 2;
    }
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(argv[1], &ignored);
    if (size == 0) return fail(L"no version resource");
    std::vector<unsigned char> data(size);
    if (!GetFileVersionInfoW(argv[1], 0, size, data.data())) return fail(L"the version resource cannot be read");

    void* value = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(data.data(), L"\\", &value, &length) || length < sizeof(VS_FIXEDFILEINFO)) {
        return fail(L"no fixed file information");
    }
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
    if (fixed->dwSignature != 0xFEEF04BD) return fail(L"the fixed file information has a wrong signature");
    write_line(L"(fixed) FileVersion=" + dotted(fixed->dwFileVersionMS, fixed->dwFileVersionLS));
    write_line(L"(fixed) ProductVersion=" + dotted(fixed->dwProductVersionMS, fixed->dwProductVersionLS));
    write_line(L"(fixed) FileType=" + std::to_wstring(fixed->dwFileType));

    if (!VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", &value, &length) || length < 4) {
        return fail(L"no translation");
    }
    const auto* translation = static_cast<const WORD*>(value);
    const std::wstring block = hex4(translation[0]) + hex4(translation[1]);
    write_line(L"Translation=" + block);
    constexpr std::array names = {L"CompanyName",      L"FileDescription", L"FileVersion", L"InternalName",
                                  L"LegalCopyright",   L"OriginalFilename", L"ProductName", L"ProductVersion"};
    for (const wchar_t* name : names) {
        const std::wstring path = L"\\StringFileInfo\\" + block + L"\\" + name;
        if (VerQueryValueW(data.data(), path.c_str(), &value, &length) && value != nullptr) {
            const auto* text = static_cast<const wchar_t*>(value);
            write_line(std::wstring(name) + L"=" + std::wstring(text, wcsnlen(text, length)));
        } else {
            write_line(std::wstring(name) + L" is missing");
        }
    }
    return 0;
}
