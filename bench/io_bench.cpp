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
#include "formats/image_io.h"

namespace fs = std::filesystem;
using namespace fieldmend;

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
        if (!write_analyze_header(header, h)) return;
        std::vector<float> values(element_count(h));
        for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i % 4093) * 0.25f;
        std::FILE* f = std::fopen(image_name_for(header).c_str(), "wb");
        if (!f) return;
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

// The header and the voxels, as a command reads its input.
void BM_ReadFloatSeriesAsDoubles(benchmark::State& state) {
    const auto& s = series();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto image = read_image(s.header);
        if (!image) {
            state.SkipWithError(image.error().message.c_str());
            return;
        }
        bytes = image->voxels.size() * sizeof(float);
        benchmark::DoNotOptimize(image->voxels.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ReadFloatSeriesAsDoubles)->Unit(benchmark::kMillisecond)->UseRealTime();

// The input's header carried over, the voxels as doubles, as a command writes its output.
void BM_WriteSeriesAsDoubles(benchmark::State& state) {
    const auto& s = series();
    const auto image = read_image(s.header);
    if (!image) {
        state.SkipWithError(image.error().message.c_str());
        return;
    }
    const std::string out = (s.folder / "out.hdr").string();
    for (auto _ : state) {
        if (const Status written = write_image(out, *image); !written) {
            state.SkipWithError(written.error().message.c_str());
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * image->voxels.size() * sizeof(double)));
}
BENCHMARK(BM_WriteSeriesAsDoubles)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
