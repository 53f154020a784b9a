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

#include "commands/raw_phase.h"
#include "core/reporter.h"
#include "fieldmap/field_fit.h"
#include "fieldmap/reconstruct.h"
#include "formats/dump.h"
#include "formats/pfile.h"
#include "sim/synthetic_pfile.h"

namespace fs = std::filesystem;
using namespace fieldmend;

namespace {

// A folder holding the phantom; the pipeline's dumps land in it too.
struct Scan {
    fs::path folder;
    std::string pfile;
    // These parameters size the frames in read_frames and the phase and magnitude arrays, so they
    // have to describe the same acquisition as the phantom written below.
    RawPhaseScan scan = ge_calibration_scan();

    // A failed write is not reported here: it leaves pfile empty, and each benchmark checks the
    // result of its own read instead.
    Scan() {
        folder = fs::temp_directory_path() / ("fieldmend-ge-bench-" + std::to_string(::getpid()));
        fs::create_directories(folder);
        pfile = (folder / "scan.p").string();
        if (!write_synthetic_pfile(pfile, calibration_phantom())) pfile.clear();
    }
    // The error_code overload keeps a failed removal from throwing out of a destructor, which
    // would end the program.
    ~Scan() {
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
};

// Built on first use and shared by the benchmarks, so the phantom is written once per process and
// the folder is removed at exit.
Scan& scan() {
    static Scan s;
    return s;
}

Result<std::vector<std::int16_t>> read_frames(const Scan& s) {
    return read_pfile(s.pfile, frame_count(s.scan), frame_values(s.scan));
}

void BM_ReadPfile(benchmark::State& state) {
    Scan& s = scan();
    for (auto _ : state) {
        auto frames = read_frames(s);
        if (!frames) {
            // SkipWithError only marks the run as failed; the return is what stops the loop before
            // frames is dereferenced.
            state.SkipWithError(frames.error().message.c_str());
            return;
        }
        benchmark::DoNotOptimize(frames->data());
    }
    // The factor 2 is the size in bytes of one int16 value.
    state.SetBytesProcessed(
        static_cast<std::int64_t>(state.iterations() * 2 * frame_count(s.scan) * frame_values(s.scan)));
}
BENCHMARK(BM_ReadPfile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReconstructPhaseMagnitude(benchmark::State& state) {
    Scan& s = scan();
    auto frames = read_frames(s);
    if (!frames) {
        state.SkipWithError(frames.error().message.c_str());
        return;
    }
    // The frames are read and both arrays allocated before the loop, so the timing holds the
    // reconstruction alone.
    std::vector<double> phase(scan_array_values(s.scan)), magnitude(scan_array_values(s.scan));
    for (auto _ : state) {
        if (!reconstruct_phase_magnitude(frames->data(), s.scan, phase.data(), magnitude.data())) {
            state.SkipWithError("the reconstruction failed");
            return;
        }
        benchmark::DoNotOptimize(phase.data());
        benchmark::DoNotOptimize(magnitude.data());
    }
    // One image per echo, volume and slice: 64 x 7 x 1 = 448 for each iteration.
    state.counters["images/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * s.scan.acquisition.nte *
                                                        s.scan.grid.volumes() * s.scan.grid.nz(),
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReconstructPhaseMagnitude)->Unit(benchmark::kMillisecond)->UseRealTime();

// One volume's field map: 4096 voxels, two unwrapped series of 32 echoes and two line fits each.
void BM_FitFieldMap(benchmark::State& state) {
    Scan& s = scan();
    auto frames = read_frames(s);
    if (!frames) {
        state.SkipWithError(frames.error().message.c_str());
        return;
    }
    std::vector<double> phase(scan_array_values(s.scan)), magnitude(scan_array_values(s.scan));
    if (!reconstruct_phase_magnitude(frames->data(), s.scan, phase.data(), magnitude.data())) {
        state.SkipWithError("the reconstruction failed");
        return;
    }
    const Grid& g = s.scan.grid;
    const int nte = s.scan.acquisition.nte;
    // Room for a single volume: the phase of the whole scan is reconstructed above, but each
    // iteration passes the start of that array and fills this one map.
    std::vector<double> echo_times(nte), field(g.voxels_per_volume());
    // Times count from zero, so echo 0 is at 0 and echo 3 at 3 x dte.
    for (int e = 0; e < nte; ++e) echo_times[e] = e * s.scan.acquisition.dte;
    for (auto _ : state) {
        fit_field_map(field.data(), phase.data(), echo_times.data(), g.nx(), g.ny(), g.nz(), nte, null_reporter());
        benchmark::DoNotOptimize(field.data());
    }
}
BENCHMARK(BM_FitFieldMap)->Unit(benchmark::kMillisecond)->UseRealTime();

// Everything the GE command computes: read, reconstruct, flip, dump, mask, seven field maps, fits.
void BM_CalibrationFromPfile(benchmark::State& state) {
    Scan& s = scan();
    // The dumps share the phantom's folder, so ~Scan removes them too; writing them is part of the
    // measured time.
    DumpFolder dumps(s.folder.string(), null_reporter());
    for (auto _ : state) {
        auto table = calibration_from_pfile(s.pfile, null_reporter(), dumps);
        if (!table) {
            state.SkipWithError(table.error().message.c_str());
            return;
        }
        benchmark::DoNotOptimize(table->data());
    }
}
BENCHMARK(BM_CalibrationFromPfile)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // Handled before the benchmark library sees the arguments and without calling scan(), so no
    // temporary folder is made and the file stays at the given path.
    if (argc == 3 && std::strcmp(argv[1], "--write-phantom") == 0) {
        const Status written = write_synthetic_pfile(argv[2], calibration_phantom());
        if (!written) std::fprintf(stderr, "%s\n", written.error().message.c_str());
        return written ? 0 : 1;
    }
    benchmark::Initialize(&argc, argv);
    // Must follow Initialize, which takes out the flags it knows; whatever remains is refused. For
    // example, --write-phantom without a path gives argc 2, misses the branch above and ends here
    // with status 1.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
