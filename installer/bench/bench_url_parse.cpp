// Parsing 10,000 URLs of mixed kinds: ASCII names, IPv4, IPv6 and internationalized names.
#include <cstddef>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "url/url.hpp"

namespace {

// Divisible by 4, so the switch on i % 4 in mixed_urls gives each kind exactly 2,500 URLs.
constexpr std::size_t kUrlCount = 10000;

// Upper-case letters make the parser lower the host, and the dot segment makes it drop the index
// before it: for i = 4 the path /api/v1/agents/4/../config becomes /api/v1/agents/config.
std::string ascii_url(std::size_t i) {
    return "https://Host-" + std::to_string(i) + ".Example.com:8443/api/v1/agents/" + std::to_string(i) +
           "/../config?x=" + std::to_string(i) + "#top";
}

std::string ipv4_url(std::size_t i) {
    const std::string a = std::to_string(i % 256);
    switch (i % 3) {
        case 0:
            return "http://10." + a + ".0.1:8080/enroll";
        case 1:
            // Hexadecimal first part and only two parts: the last one fills the remaining 24 bits,
            // so i = 1 gives 0x7f.1, which is 127.0.0.1.
            return "http://0x7f." + std::to_string(i % 65536) + "/status";
        default:
            return "http://192.168." + a + "." + std::to_string((i * 7) % 256) + "/a/./b";
    }
}

// The decimal digits of i are read as a hexadecimal group, so the remainder by 10000 holds them to
// the four digits a group may have. The port stays between 1024 and 61023, below the 65535 limit.
std::string ipv6_url(std::size_t i) {
    return "https://[2001:DB8:0:0:" + std::to_string(i % 10000) + "::1]:" + std::to_string(1024 + i % 60000) +
           "/metrics?since=" + std::to_string(i);
}

std::string idna_url(std::size_t i) {
    // Some literals are split because a hex escape takes in every hex digit after it: without the
    // break, the c of "cher" and the final e of the last name would join the escape before them.
    static const char* const kNames[] = {
        "b\xC3\xBC" "cher",                                      // bücher
        "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80",      // пример
        "\xE4\xBE\x8B\xE3\x81\x88",                              // 例え
        "\xEF\xBD\x8C\xEF\xBD\x8F\xEF\xBD\x83\xEF\xBD\x81\xEF\xBD\x8C",  // fullwidth "local"
        "Stra\xC3\x9F" "e",                                      // Straße
    };
    // In the mix i is 3, 7, 11, 15, 19 and so on; as 4 and 5 share no factor, i % 5 still reaches
    // all five names (3, 2, 1, 0, 4).
    return std::string("https://") + kNames[i % 5] + "-" + std::to_string(i) + ".example/agent";
}

std::vector<std::string> mixed_urls() {
    std::vector<std::string> urls;
    urls.reserve(kUrlCount);
    for (std::size_t i = 0; i < kUrlCount; ++i) {
        switch (i % 4) {
            case 0: urls.push_back(ascii_url(i)); break;
            case 1: urls.push_back(ipv4_url(i)); break;
            case 2: urls.push_back(ipv6_url(i)); break;
            default: urls.push_back(idna_url(i)); break;
        }
    }
    return urls;
}

void BM_ParseMixedUrls(benchmark::State& state) {
    // Built before the timed loop, so string building is not measured.
    const std::vector<std::string> urls = mixed_urls();
    std::size_t parsed = 0;
    for (auto _ : state) {
        for (const std::string& text : urls) {
            auto url = brindlecove::url::parse(text);
            if (url) ++parsed;
            benchmark::DoNotOptimize(url);
        }
    }
    // The count runs over all iterations, so three of them must give 30,000. Checking after the
    // loop keeps the error handling out of the timing.
    if (parsed != urls.size() * static_cast<std::size_t>(state.iterations())) {
        state.SkipWithError("a URL of the mix failed to parse");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(urls.size()) * state.iterations());
}
BENCHMARK(BM_ParseMixedUrls)->Unit(benchmark::kMillisecond);

// The same mix, one kind at a time, to show what IDNA costs next to plain names.
void BM_ParseOneKind(benchmark::State& state) {
    std::vector<std::string> urls;
    for (std::size_t i = 0; i < kUrlCount / 4; ++i) {
        // Picks the same indices that mixed_urls gives this kind: kind 1 gets 1, 5, 9 up to 9997,
        // so the strings match those of the mix.
        const std::size_t n = i * 4 + static_cast<std::size_t>(state.range(0));
        urls.push_back(state.range(0) == 0   ? ascii_url(n)
                       : state.range(0) == 1 ? ipv4_url(n)
                       : state.range(0) == 2 ? ipv6_url(n)
                                             : idna_url(n));
    }
    for (auto _ : state) {
        for (const std::string& text : urls) benchmark::DoNotOptimize(brindlecove::url::parse(text));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(urls.size()) * state.iterations());
    state.SetLabel(state.range(0) == 0 ? "ascii" : state.range(0) == 1 ? "ipv4" : state.range(0) == 2 ? "ipv6" : "idna");
}
// Both ends are included, so there are four runs, one for each kind.
BENCHMARK(BM_ParseOneKind)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

}  // namespace
