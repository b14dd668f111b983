// Reads one input per line and prints its href, or "failure": for debugging the URL
// parser and for comparing it with other WHATWG URL implementations.
//
//   brindlecove-url [--base URL] < inputs
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "url/url.hpp"

int main(int argc, char** argv) {
    std::optional<brindlecove::url::Url> base;
    const std::string_view usage = "usage: brindlecove-url [--base URL] < inputs\n";
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--base" && i + 1 < argc) {
            base = brindlecove::url::parse(argv[++i]);
            if (!base) {
                std::cerr << "brindlecove-url: the base URL does not parse\n";
                return 2;
            }
        } else {
            std::cerr << (arg == "--help" || arg == "-h" ? "" : "brindlecove-url: unknown argument\n") << usage;
            return arg == "--help" || arg == "-h" ? 0 : 2;
        }
    }
    std::ios::sync_with_stdio(false);
    std::string line;
    while (std::getline(std::cin, line)) {
        const auto url = brindlecove::url::parse(line, base ? &*base : nullptr);
        std::cout << (url ? url->href() : std::string("failure")) << '\n';
    }
    std::cout.flush();
    return std::cout ? 0 : 1;
}
