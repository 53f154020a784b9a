// Distortion correction of a 128 x 128 x 60 series of 31 volumes on one core:
// dti_correction as the command runs it, and the resampling of the whole series
// with the fast window beside the plain per-sample lagrange_interpolate loop.
// Prints output samples per second and the ratio of the two resamplings.
//
//   build/bench/correct_bench [--benchmark_filter=...]
// Dumps go to a temporary folder; the per-slice lines are sent to /dev/null.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "correct/correction.h"
#include "correct/resample.h"

namespace {

constexpr int nx = 128, ny = 128, nz = 60, nw = 31;
constexpr std::size_t voxels = static_cast<std::size_t>(nx) * ny * nz;
constexpr double tacq_seconds = 0.044;

struct Data {
    Volume series, b0, fields;  // fields: the field of every volume (b0 + its plane)
    CalibrationTable table;
    AcquisitionParams params;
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
        params.nx = nx, params.ny = ny, params.nz = nz, params.w = nw, params.tacq_ms = 1000 * tacq_seconds;
        std::copy(b0.begin(), b0.end(), fields.begin());
        for (int v = 1; v < nw; ++v) {
            double* f = fields.data() + v * voxels;
            ecif_plane_field(f, table.data() + 4 * (v - 1) * nz, nx, ny, nz);
            for (std::size_t i = 0; i < voxels; ++i) f[i] += b0[i];
        }
    }
};

const Data& data() {
    static const Data d;
    return d;
}

// Sends standard output (the per-slice lines) to /dev/null while it lives.
class QuietStdout {
public:
    QuietStdout() {
        std::fflush(stdout);
        saved_ = ::dup(1);
        const int null_fd = ::open("/dev/null", O_WRONLY);
        ::dup2(null_fd, 1);
        ::close(null_fd);
    }
    ~QuietStdout() {
        std::fflush(stdout);
        ::dup2(saved_, 1);
        ::close(saved_);
    }

private:
    int saved_;
};

void report_samples(benchmark::State& state) {
    state.counters["samples/s"] =
        benchmark::Counter(static_cast<double>(voxels * nw) * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_DtiCorrection(benchmark::State& state) {
    const Data& d = data();
    const auto folder = std::filesystem::temp_directory_path() / ("fieldmend-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(folder);
    Volume series;
    for (auto _ : state) {
        state.PauseTiming();
        series = d.series;
        state.ResumeTiming();
        QuietStdout quiet;
        benchmark::DoNotOptimize(dti_correction(series, d.b0, &d.table, d.params));
    }
    std::filesystem::current_path(previous);
    std::filesystem::remove_all(folder);
    report_samples(state);
}

template <void (*Resample)(double*, const double*, double, int, int, int)>
void BM_ResampleSeries(benchmark::State& state) {
    const Data& d = data();
    Volume series;
    for (auto _ : state) {
        state.PauseTiming();
        series = d.series;
        state.ResumeTiming();
        QuietStdout quiet;
        for (int v = 0; v < nw; ++v)
            Resample(series.data() + v * voxels, d.fields.data() + v * voxels, tacq_seconds, nx, ny, nz);
        benchmark::DoNotOptimize(series.data());
    }
    report_samples(state);
}

void BM_ResampleSeriesFast(benchmark::State& state) { BM_ResampleSeries<resample_phase_encode>(state); }
void BM_ResampleSeriesPlain(benchmark::State& state) { BM_ResampleSeries<resample_phase_encode_plain>(state); }

BENCHMARK(BM_DtiCorrection)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ResampleSeriesFast)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ResampleSeriesPlain)->Unit(benchmark::kMillisecond)->Iterations(2);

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
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto& t = reporter.seconds_per_iteration;
    const auto fast = t.find("BM_ResampleSeriesFast");
    const auto plain = t.find("BM_ResampleSeriesPlain");
    const auto full = t.find("BM_DtiCorrection");
    if (fast != t.end() && plain != t.end())
        std::printf("plain lagrange_interpolate loop / fast resampling: %.1fx (%.3f s vs %.3f s)\n",
                    plain->second / fast->second, plain->second, fast->second);
    if (full != t.end() && plain != t.end())
        std::printf("plain resampling loop / whole dti_correction (dumps included): %.1fx (%.3f s vs %.3f s)\n",
                    plain->second / full->second, plain->second, full->second);
    benchmark::Shutdown();
    return 0;
}
