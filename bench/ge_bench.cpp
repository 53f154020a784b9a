// The raw-phase pipeline on the fixed calibration acquisition (64 x 64, one slice, 64 echoes,
// seven volumes), from a P-file synthesised from known fields: reading the frames, the
// reconstruction (448 FFTW transforms of one plan), the field maps, and the whole pipeline
// with its dumps.
//
// `ge_bench --write-phantom PATH` only writes the phantom P-file, for bench/ge_memory.sh.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fieldmap/calibration_from_phase.h"
#include "fieldmap/field_fit.h"
#include "fieldmap/object_mask.h"
#include "formats/pfile.h"
#include "fieldmap/reconstruct.h"
#include "sim/synthetic_pfile.h"

namespace fs = std::filesystem;

namespace {

// A folder holding the phantom; the pipeline's dumps land in it too (it is the working directory).
struct Scan {
    fs::path folder;
    fs::path previous;
    std::string pfile;
    AcquisitionParams params = ge_calibration_acquisition();

    Scan() {
        folder = fs::temp_directory_path() / ("fieldmend-ge-bench-" + std::to_string(::getpid()));
        fs::create_directories(folder);
        previous = fs::current_path();
        fs::current_path(folder);
        pfile = (folder / "scan.p").string();
        if (write_synthetic_pfile(pfile, calibration_phantom()) != 0) pfile.clear();
    }
    ~Scan() {
        std::error_code ec;
        fs::current_path(previous, ec);
        fs::remove_all(folder, ec);
    }
};

Scan& scan() {
    static Scan s;
    return s;
}

std::size_t array_values(const AcquisitionParams& p) {
    return static_cast<std::size_t>(p.nx) * p.ny * p.nz * p.nte * p.w;
}

// The pipeline prints a line per dump; keep the benchmark's own table readable.
struct QuietStdout {
    QuietStdout() : saved(::dup(1)) {
        std::fflush(stdout);
        if (std::FILE* null = std::fopen("/dev/null", "w")) {
            ::dup2(::fileno(null), 1);
            std::fclose(null);
        }
    }
    ~QuietStdout() {
        std::fflush(stdout);
        ::dup2(saved, 1);
        ::close(saved);
    }
    int saved;
};

void BM_ReadPfile(benchmark::State& state) {
    Scan& s = scan();
    for (auto _ : state) {
        auto frames = read_pfile(s.pfile, s.params);
        if (!frames) {
            state.SkipWithError("the P-file could not be read");
            return;
        }
        benchmark::DoNotOptimize(frames->data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * pfile_value_count(s.params)));
}
BENCHMARK(BM_ReadPfile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReconstructPhaseMagnitude(benchmark::State& state) {
    Scan& s = scan();
    auto frames = read_pfile(s.pfile, s.params);
    if (!frames) {
        state.SkipWithError("the P-file could not be read");
        return;
    }
    std::vector<double> phase(array_values(s.params)), magnitude(array_values(s.params));
    for (auto _ : state) {
        reconstruct_phase_magnitude(frames->data(), s.params, phase.data(), magnitude.data());
        benchmark::DoNotOptimize(phase.data());
        benchmark::DoNotOptimize(magnitude.data());
    }
    state.counters["images/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * s.params.nte * s.params.w * s.params.nz,
                           benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReconstructPhaseMagnitude)->Unit(benchmark::kMillisecond)->UseRealTime();

// One volume's field map: 4096 voxels, two unwrapped series of 32 echoes and two line fits each.
void BM_FitFieldMap(benchmark::State& state) {
    Scan& s = scan();
    auto frames = read_pfile(s.pfile, s.params);
    if (!frames) {
        state.SkipWithError("the P-file could not be read");
        return;
    }
    std::vector<double> phase(array_values(s.params)), magnitude(array_values(s.params));
    reconstruct_phase_magnitude(frames->data(), s.params, phase.data(), magnitude.data());
    std::vector<double> echo_times(s.params.nte), field(static_cast<std::size_t>(s.params.nx) * s.params.ny);
    for (int e = 0; e < s.params.nte; ++e) echo_times[e] = e * s.params.dte;
    for (auto _ : state) {
        fit_field_map(field.data(), phase.data(), echo_times.data(), s.params.nx, s.params.ny, s.params.nz,
                      s.params.nte);
        benchmark::DoNotOptimize(field.data());
    }
}
BENCHMARK(BM_FitFieldMap)->Unit(benchmark::kMillisecond)->UseRealTime();

// Everything the GE command computes: read, reconstruct, flip, dump, mask, seven field maps, fits.
void BM_CalibrationFromPfile(benchmark::State& state) {
    Scan& s = scan();
    for (auto _ : state) {
        AcquisitionParams params;
        QuietStdout quiet;
        auto table = calibration_from_pfile(s.pfile, params);
        if (!table) {
            state.SkipWithError("the pipeline failed");
            return;
        }
        benchmark::DoNotOptimize(table->data());
    }
}
BENCHMARK(BM_CalibrationFromPfile)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--write-phantom") == 0)
        return write_synthetic_pfile(argv[2], calibration_phantom()) == 0 ? 0 : 1;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
