// find_tag and read_profile on signed images of 1 MiB and 64 MiB. The walk reads the headers,
// the certificate table and the certificates only, so the two sizes should cost the same.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>

#include "fixtures/fixtures.hpp"
#include "tag/pe_layout.hpp"
#include "tag/tag.hpp"
#include "tag/tag_writer.hpp"

namespace {

using brindlecove::fixtures::Bytes;

// A signed image of exactly size bytes whose certificate table carries a profile.
const Bytes& signed_image_of(std::size_t size) {
    static std::map<std::size_t, Bytes> images;
    auto [it, inserted] = images.try_emplace(size);
    if (inserted) {
        using namespace brindlecove::fixtures;
        const Bytes certificates[] = {plain_certificate(), metadata_certificate(tag_buffer(kProfileText))};
        const Bytes table = certificate_table({{.content = pkcs7(certificates)}});
        it->second = pe_image({.size = size - table.size()});
        attach_certificate_table(it->second, table);
    }
    return it->second;
}

constexpr std::int64_t kMiB = 1024 * 1024;

void BM_FindTag(benchmark::State& state) {
    const Bytes& image = signed_image_of(static_cast<std::size_t>(state.range(0) * kMiB));
    for (auto _ : state) {
        auto location = brindlecove::find_tag(image);
        if (!location) state.SkipWithError("find_tag failed");
        benchmark::DoNotOptimize(location);
    }
    state.SetLabel(std::to_string(image.size()) + " bytes");
}

void BM_ReadProfile(benchmark::State& state) {
    const Bytes& image = signed_image_of(static_cast<std::size_t>(state.range(0) * kMiB));
    for (auto _ : state) {
        auto profile = brindlecove::read_profile(image);
        if (!profile) state.SkipWithError("read_profile failed");
        benchmark::DoNotOptimize(profile);
    }
    state.SetLabel(std::to_string(image.size()) + " bytes");
}

// The CheckSum of a stamped copy: summed over the whole file, or derived from the stored one and
// the tag buffer that changes (the cost of the second should not depend on the size).
void BM_WholeChecksum(benchmark::State& state) {
    const Bytes& image = signed_image_of(static_cast<std::size_t>(state.range(0) * kMiB));
    const auto field = brindlecove::read_pe_headers(image).value().checksum_offset;
    for (auto _ : state) benchmark::DoNotOptimize(brindlecove::pe_checksum(image, field));
    state.SetLabel(std::to_string(image.size()) + " bytes");
}

void BM_UpdatedChecksum(benchmark::State& state) {
    Bytes image = signed_image_of(static_cast<std::size_t>(state.range(0) * kMiB));
    const auto field = brindlecove::read_pe_headers(image).value().checksum_offset;
    brindlecove::fixtures::put_u32_le(image, field, brindlecove::pe_checksum(image, field));
    const auto tag = brindlecove::find_tag(image).value();
    const auto buffer = brindlecove::template_tag_buffer();
    for (auto _ : state) benchmark::DoNotOptimize(brindlecove::updated_pe_checksum(image, field, tag.start, buffer));
    state.SetLabel(std::to_string(image.size()) + " bytes");
}

BENCHMARK(BM_WholeChecksum)->ArgName("MiB")->Arg(1)->Arg(30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpdatedChecksum)->ArgName("MiB")->Arg(1)->Arg(30)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FindTag)->ArgName("MiB")->Arg(1)->Arg(64);
BENCHMARK(BM_ReadProfile)->ArgName("MiB")->Arg(1)->Arg(64);

}  // namespace
