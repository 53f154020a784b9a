// Reading and writing NIfTI through the image door: the series named by FIELDMEND_BENCH_NII
// (.nii or .nii.gz, made by bench/nifti_peer.py) is read as doubles and written back as float32
// in the same format; and the series as we wrote it is read back.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "formats/image_io.h"

namespace {

std::string input() {
    const char* path = std::getenv("FIELDMEND_BENCH_NII");
    return path ? path : "";
}

void BM_ReadNifti(benchmark::State& state) {
    const std::string path = input();
    for (auto _ : state) {
        auto image = fieldmend::read_image(path);
        if (!image) {
            state.SkipWithError(image.error().message.c_str());
            return;
        }
        benchmark::DoNotOptimize(image->voxels.data());
    }
}

void BM_WriteNifti(benchmark::State& state) {
    const std::string path = input();
    auto image = fieldmend::read_image(path);
    if (!image) {
        state.SkipWithError(image.error().message.c_str());
        return;
    }
    const std::string out = path.substr(0, path.find(".nii")) + "_out" + path.substr(path.find(".nii"));
    for (auto _ : state) {
        const auto written = fieldmend::write_image(out, *image);
        if (!written) {
            state.SkipWithError(written.error().message.c_str());
            return;
        }
    }
    std::remove(out.c_str());
}

// The series as we write it (for .nii.gz: members that name their sizes, read on the threads),
// left beside the input as <stem>_fieldmend<suffix> for the peer script to time nibabel on it.
void BM_ReadWrittenNifti(benchmark::State& state) {
    const std::string path = input();
    auto image = fieldmend::read_image(path);
    if (!image) {
        state.SkipWithError(image.error().message.c_str());
        return;
    }
    const std::string ours = path.substr(0, path.find(".nii")) + "_fieldmend" + path.substr(path.find(".nii"));
    if (const auto written = fieldmend::write_image(ours, *image); !written) {
        state.SkipWithError(written.error().message.c_str());
        return;
    }
    for (auto _ : state) {
        auto again = fieldmend::read_image(ours);
        if (!again) {
            state.SkipWithError(again.error().message.c_str());
            return;
        }
        benchmark::DoNotOptimize(again->voxels.data());
    }
}

}  // namespace

BENCHMARK(BM_ReadWrittenNifti)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadNifti)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriteNifti)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
