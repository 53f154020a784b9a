// The two calibration estimations on a 128x128x60 grid: estimate_ecif_map with 30
// directions (one pseudo-inverse for every voxel, beside the per-voxel solve it
// replaces, timed on one slice), and dti_calibration on 31 volumes, dumps included.
// FIELDMEND_BENCH_SERIES (128*128*60*31 little-endian doubles) and FIELDMEND_BENCH_SCHEME
// (a scheme file) give the data that bench/calib_peer.py times numpy on; without them
// a series of that size is made here.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "calib/calibration_table.h"
#include "calib/ecif_estimate.h"
#include "calib/lsq.h"
#include "core/parallel.h"
#include "core/reporter.h"
#include "formats/calibration_files.h"
#include "formats/dump.h"

namespace fs = std::filesystem;
using namespace fieldmend;

namespace {

constexpr int nx = 128, ny = 128, nz = 60, directions = 30;
constexpr std::size_t V = static_cast<std::size_t>(nx) * ny * nz;

struct Data {
    Image series;
    GradientTable gradients;  // unscaled, one entry per volume

    Data() {
        series.grid = make_grid(nx, ny, nz, directions + 1);
        series.voxels.resize(V * (directions + 1));
        const char* series_path = std::getenv("FIELDMEND_BENCH_SERIES");
        const char* scheme_path = std::getenv("FIELDMEND_BENCH_SCHEME");
        if (series_path && *series_path && scheme_path && *scheme_path) {
            std::ifstream in(series_path, std::ios::binary);
            in.read(reinterpret_cast<char*>(series.voxels.data()),
                    static_cast<std::streamsize>(series.voxels.size() * sizeof(double)));
            auto scheme = read_gradient_scheme(scheme_path);
            if (!in || !scheme || scheme->count < directions) {
                std::fprintf(stderr, "calib_bench: cannot read %s or %s\n", series_path, scheme_path);
                std::exit(1);
            }
            gradients = scheme_gradients(*scheme, 1.0);
            return;
        }
        const double golden = M_PI * (3.0 - std::sqrt(5.0));
        gradients.resize(directions + 1);
        for (int k = 0; k < directions; ++k) {
            const double z = 1.0 - (2.0 * k + 1.0) / directions, r = std::sqrt(1.0 - z * z);
            // float rows, as a scheme file gives them
            gradients[k + 1].direction = {static_cast<float>(r * std::cos(golden * k)),
                                          static_cast<float>(r * std::sin(golden * k)), static_cast<float>(z)};
        }
        // A centred ellipse of field per slice, with a plane per direction on top.
        for (int k = 0; k <= directions; ++k)
            for (int z = 0; z < nz; ++z)
                for (int y = 0; y < ny; ++y)
                    for (int x = 0; x < nx; ++x) {
                        const double u = (x - 64) / 54.0, v = (y - 64) / 54.0;
                        if (u * u + v * v > 1) continue;
                        const std::size_t i = (static_cast<std::size_t>(z) * ny + y) * nx + x;
                        series.voxels[k * V + i] = 1e-6 * std::sin(0.1 * x + 0.2 * y + z) +
                                                   (k ? 1e-9 * (k * (x - 64) - (y - 64)) + 1e-7 * k : 0.0);
                    }
    }
};

const Data& data() {
    static const Data d;
    return d;
}

// Threads as the argument (0: every core).
void BM_EstimateEcifMap(benchmark::State& state) {
    const Data& d = data();
    set_thread_count(static_cast<int>(state.range(0)));
    Image series;
    for (auto _ : state) {
        state.PauseTiming();
        series = d.series;  // the estimation turns volumes 1.. into differences
        state.ResumeTiming();
        auto map = estimate_ecif_map(series, d.gradients, 4.0, null_reporter());
        if (!map) state.SkipWithError(map.error().message.c_str());
        benchmark::DoNotOptimize(map);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * V));
    set_thread_count(0);
}
BENCHMARK(BM_EstimateEcifMap)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The per-voxel form: a fresh copy of A and one least-squares solve per voxel, over
// the first slice (16384 voxels) of the same differences.
void BM_PerVoxelSolveOneSlice(benchmark::State& state) {
    const Data& d = data();
    const std::vector<double>& series = d.series.voxels;
    constexpr std::size_t slice = static_cast<std::size_t>(nx) * ny;
    std::vector<double> A(directions * 4), scratch(A.size()), b(directions), out(4 * slice);
    for (int k = 0; k < directions; ++k)
        for (int j = 0; j < 3; ++j) A[k * 4 + j] = 4.0 * d.gradients[k + 1].direction[j];
    for (int k = 0; k < directions; ++k) A[k * 4 + 3] = 1.0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < slice; ++i) {
            for (int k = 0; k < directions; ++k) b[k] = series[(k + 1) * V + i] - series[i];
            scratch = A;
            double x[4] = {0, 0, 0, 0};
            if (!lsq_solve(scratch.data(), directions, 4, b.data(), x)) x[0] = x[1] = x[2] = x[3] = 0;
            for (int c = 0; c < 4; ++c) out[c * slice + i] = x[c];
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * slice));
}
BENCHMARK(BM_PerVoxelSolveOneSlice)->Unit(benchmark::kMillisecond)->UseRealTime();

// dti_calibration on the same 31 volumes, writing its log and its two dumps (the
// 244 MB raw dump of the input among them) in a temporary folder.
void BM_DtiCalibration(benchmark::State& state) {
    const Data& d = data();
    const fs::path folder = fs::temp_directory_path() / ("fieldmend-calib-bench-" + std::to_string(::getpid()));
    DumpFolder dumps(folder.string(), null_reporter());
    Image series;
    for (auto _ : state) {
        state.PauseTiming();
        series = d.series;
        state.ResumeTiming();
        auto table = dti_calibration(series, null_reporter(), dumps);
        if (!table) state.SkipWithError(table.error().message.c_str());
        benchmark::DoNotOptimize(table);
    }
    std::error_code ec;
    fs::remove_all(folder, ec);
}
BENCHMARK(BM_DtiCalibration)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
