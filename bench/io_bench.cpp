// Reading a 128x128x60x31 float32 Analyze series into doubles, and writing it back as doubles.
// FIELDMEND_BENCH_HDR names the series to read (bench/io_peer.py passes the file nibabel times);
// without it a series of that size is made in a temporary folder.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "formats/analyze.h"

namespace fs = std::filesystem;

namespace {

struct Series {
    fs::path folder;
    std::string header;

    Series() {
        folder = fs::temp_directory_path() / ("fieldmend-io-bench-" + std::to_string(::getpid()));
        fs::create_directories(folder);
        if (const char* given = std::getenv("FIELDMEND_BENCH_HDR"); given && *given) {
            header = given;
            return;
        }
        header = (folder / "series.hdr").string();
        AnalyzeHeader h;
        std::memset(&h, 0, sizeof h);
        h.sizeof_hdr = 348;
        h.extents = 16384;
        h.regular = 'r';
        const short dims[] = {4, 128, 128, 60, 31};
        std::memcpy(h.dim, dims, sizeof dims);
        h.datatype = 16;
        h.bitpix = 32;
        h.pixdim[1] = h.pixdim[2] = 1.875f;
        h.pixdim[3] = 2.0f;
        write_analyze_header(header.c_str(), h);
        std::vector<float> values(element_count(h));
        for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i % 4093) * 0.25f;
        std::FILE* f = std::fopen(image_name_for(header.c_str())->c_str(), "wb");
        std::fwrite(values.data(), sizeof(float), values.size(), f);
        std::fclose(f);
    }
    ~Series() {
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
};

const Series& series() {
    static const Series s;
    return s;
}

std::optional<Volume> read_series(const std::string& header) {
    VolumeInfo info;
    if (read_volume_info(header.c_str(), info) <= 0) return std::nullopt;
    return read_analyze_image(image_name_for(header.c_str())->c_str(), info.dim_count, info.dims.data(),
                              info.datatype, info.dims[info.dim_count] == -1);
}

void BM_ReadFloatSeriesAsDoubles(benchmark::State& state) {
    const auto& s = series();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto v = read_series(s.header);
        if (!v) {
            state.SkipWithError("the series could not be read");
            return;
        }
        bytes = v->size() * sizeof(float);
        benchmark::DoNotOptimize(v->data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ReadFloatSeriesAsDoubles)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WriteSeriesAsDoubles(benchmark::State& state) {
    const auto& s = series();
    auto header = read_analyze_header(s.header.c_str());
    auto v = read_series(s.header);
    if (!header || !v) {
        state.SkipWithError("the series could not be read");
        return;
    }
    header->datatype = 64;
    header->bitpix = 64;
    const std::string out = (s.folder / "out.hdr").string();
    const std::string out_image = *image_name_for(out.c_str());
    for (auto _ : state) {
        if (write_analyze_header(out.c_str(), *header) != 0 ||
            write_analyze_image(out_image.c_str(), *header, v->data()) != 0) {
            state.SkipWithError("the series could not be written");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * v->size() * sizeof(double)));
}
BENCHMARK(BM_WriteSeriesAsDoubles)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
