// Drives the walks of windows/file_tree_win.hpp for the Wine tests.
//
// Usage: file-tree-probe.exe remove PATH [KEEP-NAME...]
// Prints "removed" or "absent" and exits with 0, or prints the error and exits with 1.
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>
#include <vector>

#include "windows/file_tree_win.hpp"

int wmain(int argc, wchar_t** argv) {
    // Lines end in a line feed alone.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    if (argc < 3 || std::wstring(argv[1]) != L"remove") {
        std::fputs("usage: file-tree-probe.exe remove PATH [KEEP-NAME...]\n", stderr);
        return 2;
    }
    const std::vector<std::wstring> keep(argv + 3, argv + argc);
    const auto removed = brindlecove::windows::remove_tree(argv[2], keep);
    if (!removed) {
        std::fprintf(stderr, "%s\n", removed.error().message_chain().c_str());
        return 1;
    }
    std::puts(*removed ? "removed" : "absent");
    return 0;
}
