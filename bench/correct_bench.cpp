// Distortion correction of a 128 x 128 x 60 series of 31 volumes on one core:
// dti_correction as the command runs it, and the resampling of the whole series
// with the fast window beside the plain per-sample lagrange_interpolate loop, and
// along x and along z beside along y. Prints output samples per second and the ratios.
// BM_StudyCorrection/threads:N: a study-sized series (256 x 256 x 72 x 64, or
// FIELDMEND_BENCH_STUDY_SIZE=NXxNYxNZxNW) corrected in memory with a table on N threads
// (0: every core), as a NIfTI study with FSL gradients is corrected, and BM_StudyResample/threads:N
// its resampling alone; run them alone with --benchmark_filter=Study (the series is held as
// doubles: 2.4 GB).
//
//   build/bench/correct_bench [--benchmark_filter=...]
// Dumps go to a temporary folder, written as the dump files are; the reports are dropped.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/file_handle.h"
#include "core/parallel.h"
#include "correct/correction.h"
#include "correct/resample.h"
#include "correct/study_correction.h"
#include "support/whole_series.h"

namespace {

using fieldmend::CalibrationTable;
using fieldmend::Image;
using fieldmend::PhaseEncoding;

constexpr int nx = 128, ny = 128, nz = 60, nw = 31;
constexpr std::size_t voxels = static_cast<std::size_t>(nx) * ny * nz;
constexpr double tacq_seconds = 0.044;

struct Data {
    std::vector<double> series, b0, fields;  // fields: the field of every volume (b0 + its plane)
    CalibrationTable table;
    Image series_image, b0_image;
    Data() : series(voxels * nw), b0(voxels), fields(voxels * nw), table(4 * (nw - 1) * nz) {
        // A smooth object with edges, a field shifting by up to ~3 rows, planes of a few tenths of a row.
        for (int z = 0; z < nz; ++z)
            for (int y = 0; y < ny; ++y)
                for (int x = 0; x < nx; ++x) {
                    const std::size_t i = (static_cast<std::size_t>(z) * ny + y) * nx + x;
                    const double r = std::hypot(x - 64.0, y - 60.0);
                    b0[i] = 1.6e-6 * std::sin(0.05 * x + 0.07 * y + 0.1 * z);
                    for (int v = 0; v < nw; ++v)
                        series[v * voxels + i] = (r < 45 ? 1000.0 : 0.0) + 100.0 * std::cos(0.2 * y + v);
                }
        for (std::size_t r = 0; r < table.size() / 4; ++r) {
            table[4 * r + 0] = 1e-9 * std::sin(0.3 * r);
            table[4 * r + 1] = 2e-7 * std::cos(0.2 * r);
            table[4 * r + 2] = 2e-9 * std::cos(0.1 * r);
            table[4 * r + 3] = 1e-7 * std::sin(0.4 * r);
        }
        std::copy(b0.begin(), b0.end(), fields.begin());
        for (int v = 1; v < nw; ++v) {
            double* f = fields.data() + v * voxels;
            fieldmend::ecif_plane_field(f, table.data() + 4 * (v - 1) * nz, nx, ny, nz);
            for (std::size_t i = 0; i < voxels; ++i) f[i] += b0[i];
        }
        series_image.grid = fieldmend::make_grid(nx, ny, nz, nw);
        series_image.voxels = series;
        b0_image.grid = fieldmend::make_grid(nx, ny, nz);
        b0_image.voxels = b0;
    }
};

PhaseEncoding encoding(int axis) {
    PhaseEncoding pe;
    pe.axis = axis;
    pe.readout_time_s = tacq_seconds;
    return pe;
}

// Writes the dumps and the log line into a folder as the dump files are written: the
// correction's own cost includes them.
class FolderDumps : public fieldmend::Diagnostics {
public:
    explicit FolderDumps(std::filesystem::path folder) : folder_(std::move(folder)) {}
    void doubles(const std::string& name, const double* data, const std::vector<int>& sizes) override {
        std::size_t n = 1;
        for (int s : sizes) n *= static_cast<std::size_t>(s);
        FileHandle f(std::fopen((folder_ / name).c_str(), "wb"));
        if (f) std::fwrite(data, sizeof(double), n, f.get());
    }
    void matrix_text(const std::string&, const double*, const std::vector<int>&, bool) override {}
    void log(const std::string& line) override {
        FileHandle f(std::fopen((folder_ / "log.txt").c_str(), "a"));
        if (f) std::fprintf(f.get(), "\n ------- start appending ------ \n%s \n", line.c_str());
    }

private:
    std::filesystem::path folder_;
};

const Data& data() {
    static const Data d;
    return d;
}

void report_samples(benchmark::State& state) {
    state.counters["samples/s"] =
        benchmark::Counter(static_cast<double>(voxels * nw) * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_DtiCorrection(benchmark::State& state) {
    const Data& d = data();
    const auto folder = std::filesystem::temp_directory_path() / ("fieldmend-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    FolderDumps dumps(folder);
    Image series;
    for (auto _ : state) {
        state.PauseTiming();
        series = d.series_image;
        state.ResumeTiming();
        const fieldmend::Status status =
            fieldmend::dti_correction(series, d.b0_image, &d.table, encoding(1), fieldmend::null_reporter(), dumps);
        if (!status) state.SkipWithError(status.error().message.c_str());
    }
    std::filesystem::remove_all(folder);
    report_samples(state);
}

template <void (*Resample)(double*, const double*, double, int, int, int)>
void BM_ResampleSeries(benchmark::State& state) {
    const Data& d = data();
    std::vector<double> series;
    for (auto _ : state) {
        state.PauseTiming();
        series = d.series;
        state.ResumeTiming();
        for (int v = 0; v < nw; ++v)
            Resample(series.data() + v * voxels, d.fields.data() + v * voxels, tacq_seconds, nx, ny, nz);
        benchmark::DoNotOptimize(series.data());
    }
    report_samples(state);
}

void BM_ResampleSeriesFast(benchmark::State& state) { BM_ResampleSeries<fieldmend::resample_phase_encode>(state); }
void BM_ResampleSeriesPlain(benchmark::State& state) {
    BM_ResampleSeries<fieldmend::resample_phase_encode_plain>(state);
}

// The same series and fields, resampled along x or along z.
void BM_ResampleSeriesAlong(benchmark::State& state, int axis) {
    const Data& d = data();
    const PhaseEncoding pe = encoding(axis);
    std::vector<double> series;
    for (auto _ : state) {
        state.PauseTiming();
        series = d.series;
        state.ResumeTiming();
        for (int v = 0; v < nw; ++v)
            fieldmend::resample_along(series.data() + v * voxels, d.fields.data() + v * voxels, {nx, ny, nz}, pe);
        benchmark::DoNotOptimize(series.data());
    }
    report_samples(state);
}

void BM_ResampleSeriesAlongX(benchmark::State& state) { BM_ResampleSeriesAlong(state, 0); }
void BM_ResampleSeriesAlongZ(benchmark::State& state) { BM_ResampleSeriesAlong(state, 2); }

// The study-sized series: b=0 first, then one direction per volume at b=1000, each with its
// planes. The resampling costs the same whatever the values, so the series is corrected
// again in place at every iteration instead of being copied back (which would double the memory).
struct StudyData {
    int sx = 256, sy = 256, sz = 72, sw = 64;
    Image series, b0;
    CalibrationTable table;
    fieldmend::GradientTable gradients;
    StudyData() {
        if (const char* size = std::getenv("FIELDMEND_BENCH_STUDY_SIZE"))
            if (std::sscanf(size, "%dx%dx%dx%d", &sx, &sy, &sz, &sw) != 4 || sx < 2 || sy < 2 || sz < 1 || sw < 2)
                sx = 256, sy = 256, sz = 72, sw = 64;
        const std::size_t n = static_cast<std::size_t>(sx) * sy * sz;
        b0.grid = fieldmend::make_grid(sx, sy, sz);
        b0.voxels.resize(n);
        std::vector<double> base(n);
        for (int z = 0; z < sz; ++z)
            for (int y = 0; y < sy; ++y)
                for (int x = 0; x < sx; ++x) {
                    const std::size_t i = (static_cast<std::size_t>(z) * sy + y) * sx + x;
                    const double r = std::hypot(x - sx / 2.0, y - sy / 2.0);
                    // Up to ~3 rows of shift at 44 ms, as in the 128 x 128 series.
                    b0.voxels[i] = 1.6e-6 * std::sin(0.025 * x + 0.035 * y + 0.08 * z);
                    base[i] = (r < 0.35 * sx ? 1000.0 : 0.0) + 100.0 * std::cos(0.1 * y);
                }
        series.grid = fieldmend::make_grid(sx, sy, sz, sw);
        series.voxels.resize(n * static_cast<std::size_t>(sw));
        for (int v = 0; v < sw; ++v)
            for (std::size_t i = 0; i < n; ++i)
                series.voxels[static_cast<std::size_t>(v) * n + i] = base[i] * (1.0 - 0.005 * v);
        table.resize(4 * static_cast<std::size_t>(sw - 1) * sz);
        for (std::size_t r = 0; r < table.size() / 4; ++r) {
            table[4 * r + 0] = 1e-9 * std::sin(0.3 * r);
            table[4 * r + 1] = 2e-7 * std::cos(0.2 * r);
            table[4 * r + 2] = 2e-9 * std::cos(0.1 * r);
            table[4 * r + 3] = 1e-7 * std::sin(0.4 * r);
        }
        gradients.resize(static_cast<std::size_t>(sw));
        for (int v = 1; v < sw; ++v) {
            gradients[static_cast<std::size_t>(v)].b_value = 1000;
            const double t = 2.4 * v, z = 1.0 - (2.0 * v - 1.0) / (sw - 1);
            const double rho = std::sqrt(std::max(0.0, 1.0 - z * z));
            gradients[static_cast<std::size_t>(v)].direction = {rho * std::cos(t), rho * std::sin(t), z};
        }
    }
};

// One series for both benchmarks (each would otherwise hold its own 2.4 GB).
StudyData& study_data() {
    static StudyData d;
    return d;
}

void BM_StudyCorrection(benchmark::State& state) {
    StudyData& d = study_data();
    fieldmend::set_thread_count(static_cast<int>(state.range(0)));
    state.counters["nthreads"] = static_cast<double>(fieldmend::thread_count());
    for (auto _ : state) {
        const fieldmend::Status status = fieldmend::correct_volumes_with_table(
            d.series, d.b0, &d.table, d.gradients, 50, encoding(1), fieldmend::null_reporter());
        if (!status) state.SkipWithError(status.error().message.c_str());
        benchmark::DoNotOptimize(d.series.voxels.data());
    }
    fieldmend::set_thread_count(0);
    state.counters["samples/s"] = benchmark::Counter(static_cast<double>(d.series.voxels.size()) * state.iterations(),
                                                     benchmark::Counter::kIsRate);
}

// The resampling alone of the same series, every volume for the B0 map: what the threads
// share, without the building of each volume's field.
void BM_StudyResample(benchmark::State& state) {
    StudyData& d = study_data();
    fieldmend::set_thread_count(static_cast<int>(state.range(0)));
    state.counters["nthreads"] = static_cast<double>(fieldmend::thread_count());
    const fieldmend::Grid& g = d.series.grid;
    for (auto _ : state) {
        for (int v = 0; v < g.volumes(); ++v)
            fieldmend::resample_along(d.series.volume(v), d.b0.voxels.data(), {g.nx(), g.ny(), g.nz()}, encoding(1));
        benchmark::DoNotOptimize(d.series.voxels.data());
    }
    fieldmend::set_thread_count(0);
    state.counters["samples/s"] = benchmark::Counter(static_cast<double>(d.series.voxels.size()) * state.iterations(),
                                                     benchmark::Counter::kIsRate);
}

BENCHMARK(BM_DtiCorrection)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ResampleSeriesFast)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ResampleSeriesAlongX)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ResampleSeriesAlongZ)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ResampleSeriesPlain)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_StudyCorrection)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0);
BENCHMARK(BM_StudyResample)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0);

// Keeps the time per iteration of every run, so that the ratio is printed in the same run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> seconds_per_iteration;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs)
            if (run.iterations > 0)
                seconds_per_iteration[run.run_name.function_name] = run.real_accumulated_time / run.iterations;
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    // A format other than the console's (--benchmark_format=json for scripts): its own reporter, no ratio lines.
    bool console = true;
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]).rfind("--benchmark_format=", 0) == 0)
            console = std::string(argv[i]) == "--benchmark_format=console";
    benchmark::Initialize(&argc, argv);
    if (!console) {
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        return 0;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto& t = reporter.seconds_per_iteration;
    const auto fast = t.find("BM_ResampleSeriesFast");
    const auto plain = t.find("BM_ResampleSeriesPlain");
    const auto full = t.find("BM_DtiCorrection");
    for (const char* name : {"BM_ResampleSeriesAlongX", "BM_ResampleSeriesAlongZ"}) {
        const auto other = t.find(name);
        if (fast != t.end() && other != t.end())
            std::printf("%s / along y: %.2fx (%.3f s vs %.3f s)\n", name + 3, other->second / fast->second,
                        other->second, fast->second);
    }
    if (fast != t.end() && plain != t.end())
        std::printf("plain lagrange_interpolate loop / fast resampling: %.1fx (%.3f s vs %.3f s)\n",
                    plain->second / fast->second, plain->second, fast->second);
    if (full != t.end() && plain != t.end())
        std::printf("plain resampling loop / whole dti_correction (dumps included): %.1fx (%.3f s vs %.3f s)\n",
                    plain->second / full->second, plain->second, full->second);
    benchmark::Shutdown();
    return 0;
}
