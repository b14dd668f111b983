// Parsing never crashes, and a parsed URL's href parses again to the same href.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "url/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto url = brindlecove::url::parse(input);
    if (!url) return 0;
    const std::string href = url->href();
    const auto again = brindlecove::url::parse(href);
    if (!again || again->href() != href) std::abort();

    // The same input relative to a base exercises the relative states.
    static const auto base = brindlecove::url::parse("https://user:pw@example.com:8080/a/b?q#f");
    const auto relative = brindlecove::url::parse(input, &*base);
    if (relative) {
        const std::string relative_href = relative->href();
        const auto reparsed = brindlecove::url::parse(relative_href);
        if (!reparsed || reparsed->href() != relative_href) std::abort();
    }
    return 0;
}
