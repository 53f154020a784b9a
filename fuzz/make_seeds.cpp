// Writes the seed corpora from a small phantom: make_seeds OUT_FOLDER. Each harness gets a
// folder of inputs in the form it reads them (see the harnesses).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "formats/analyze.h"
#include "formats/gzip_members.h"
#include "formats/image_io.h"
#include "formats/pfile.h"
#include "sim/phantom.h"
#include "sim/synthetic_pfile.h"

namespace fs = std::filesystem;
using namespace fieldmend;

namespace {

std::vector<char> bytes_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool put(const fs::path& p, const std::vector<char>& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

std::vector<char> joined(std::vector<char> a, const std::vector<char>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_seeds OUT_FOLDER\n");
        return 2;
    }
    const fs::path out = argv[1];
    const fs::path work = out / "phantom";
    for (const char* d : {"analyze", "calb", "scheme", "pfile", "settings", "nifti", "sidecar", "fsl_gradients",
                          "correct", "calibrate", "ge", "cli", "gzip"})
        fs::create_directories(out / d);
    fs::create_directories(work);
    PhantomOptions options;
    options.nx = 32;
    options.ny = 32;
    options.nz = 1;
    auto phantom = make_phantom(options);
    if (!phantom) {
        std::fprintf(stderr, "%s\n", phantom.error().message.c_str());
        return 1;
    }
    if (Status s = write_phantom_files(work.string(), *phantom); !s) {
        std::fprintf(stderr, "%s\n", s.error().message.c_str());
        return 1;
    }
    bool ok = true;
    for (const char* stem : {"b0", "fieldmaps"})
        ok &= put(out / "analyze" / stem,
                  joined(bytes_of(work / (std::string(stem) + ".hdr")), bytes_of(work / (std::string(stem) + ".img"))));
    // A big-endian pair of 16-bit values, as other programs write them.
    AnalyzeHeader h = make_double_header({4, 3, 2}, 2.0f, "big-endian seed");
    h.datatype = 4;
    h.bitpix = 16;
    swap_header_bytes(h);
    std::vector<char> be(sizeof h);
    std::memcpy(be.data(), &h, sizeof h);
    for (int i = 0; i < 24; ++i) be.insert(be.end(), {0, static_cast<char>(i)});
    ok &= put(out / "analyze" / "big_endian", be);
    // A small native pair of doubles: the phantom's pairs are large for fuzzing.
    const AnalyzeHeader native = make_double_header({4, 3, 2}, 2.0f, "native seed");
    std::vector<char> small(sizeof native);
    std::memcpy(small.data(), &native, sizeof native);
    for (int i = 0; i < 24; ++i) {
        const double v = phantom->b0[static_cast<std::size_t>(i * 37) % phantom->b0.size()];
        const char* p = reinterpret_cast<const char*>(&v);
        small.insert(small.end(), p, p + sizeof v);
    }
    ok &= put(out / "analyze" / "small_native", small);
    for (const char* f : {"fieldmaps_truth.calb", "calibration_truth.calb"})
        ok &= put(out / "calb" / f, bytes_of(work / f));
    ok &= put(out / "scheme" / "scheme.txt", bytes_of(work / "scheme.txt"));
    std::string commented = "# six directions\n\n";
    for (const auto& line : phantom->scheme_lines) commented += line + "   # a row\n";
    ok &= put(out / "scheme" / "commented.txt", std::vector<char>(commented.begin(), commented.end()));
    ok &= put(out / "settings" / "fieldmend.ini", bytes_of(work / "fieldmend.ini"));
    // The P-file harness reads two size bytes, then frames: take frames from the phantom's P-file.
    if (Status s = write_synthetic_pfile((work / "calibration.p").string(), calibration_phantom()); !s) return 1;
    const std::vector<char> pfile = bytes_of(work / "calibration.p");
    const std::size_t body = static_cast<std::size_t>(pfile_header_bytes);
    for (const auto& [values, frames] : std::vector<std::pair<int, int>>{{63, 4}, {15, 10}, {0, 0}}) {
        std::vector<char> seed{static_cast<char>(values), static_cast<char>(frames)};
        const std::size_t n = std::min(pfile.size() - body, static_cast<std::size_t>(2 * (values + 1) * (frames + 1)));
        seed.insert(seed.end(), pfile.begin() + static_cast<long>(body), pfile.begin() + static_cast<long>(body + n));
        ok &= put(out / "pfile" / ("frames_" + std::to_string(values) + "_" + std::to_string(frames)), seed);
    }
    // NIfTI: a small 4-D series in both forms (the first byte says which), float32 and float64,
    // the .nii.gz of two members so that a member's size field and its end are both fed.
    Image series;
    series.grid.dimensions = 4;
    series.grid.size = {6, 5, 2, 3};
    series.grid.spacing = {2, 2, 3};
    for (std::size_t i = 0; i < series.grid.voxel_count(); ++i)
        series.voxels.push_back(phantom->b0[(i * 53) % phantom->b0.size()] * 1e6);
    for (const auto& [name, type] : std::vector<std::pair<std::string, NiftiDatatype>>{
             {"f32", NiftiDatatype::float32}, {"f64", NiftiDatatype::float64}}) {
        for (const char* ext : {".nii", ".nii.gz"}) {
            const fs::path file = work / ("s" + name + ext);
            WriteOptions options;
            options.nifti_datatype = type;
            if (!write_image(file.string(), series, options)) return 1;
            std::vector<char> seed{static_cast<char>(std::strcmp(ext, ".nii") == 0 ? 0 : 1)};
            const std::vector<char> stored = bytes_of(file);
            seed.insert(seed.end(), stored.begin(), stored.end());
            ok &= put(out / "nifti" / (name + ext), seed);
        }
    }
    {
        // A NIfTI-1 pair for the Analyze harness (same names, the "ni1" signature): the .nii's header
        // with its signature and vox_offset (byte 108) changed, then its voxels.
        const std::vector<char> single = bytes_of(work / "sf32.nii");
        std::vector<char> pair(single.begin(), single.begin() + 348);
        std::memcpy(pair.data() + 344, "ni1", 4);
        const float start = 0;
        std::memcpy(pair.data() + 108, &start, sizeof start);
        pair.insert(pair.end(), single.begin() + 352, single.end());
        ok &= put(out / "analyze" / "nifti1_pair", pair);
    }
    {
        // Two members, cut inside the voxels.
        const std::vector<char> plain = bytes_of(work / "sf32.nii");
        const auto* bytes = reinterpret_cast<const unsigned char*>(plain.data());
        auto first = gzip_members(bytes, 500, 1), second = gzip_members(bytes + 500, plain.size() - 500, 1);
        if (!first || !second) return 1;
        std::vector<char> seed{1};
        seed.insert(seed.end(), first->begin(), first->end());
        seed.insert(seed.end(), second->begin(), second->end());
        ok &= put(out / "nifti" / "members.nii.gz", seed);
    }
    // Sidecars as BIDS writes them, and a field map's.
    const std::string dwi = R"({"PhaseEncodingDirection": "j-", "TotalReadoutTime": 0.0342, "EffectiveEchoSpacing": )"
                            R"(0.00054, "ReconMatrixPE": 64, "EchoTime": 0.089, "Nested": [{"a": [1, 2, null]}]})";
    ok &= put(out / "sidecar" / "dwi.json", std::vector<char>(dwi.begin(), dwi.end()));
    const std::string map = R"({"Units": "Hz", "IntendedFor": ["dwi/sub-01_dwi.nii.gz"], "EchoTime1": 0.00492,)"
                            R"( "EchoTime2": 0.00738})";
    ok &= put(out / "sidecar" / "fieldmap.json", std::vector<char>(map.begin(), map.end()));
    // FSL gradients: the .bvec, a zero byte, the .bval.
    const std::string rows = std::string("0 1 0 0.6\n0 0 1 0.8\n0 0 0 0\n") + '\0' + "0 1000 1000 2000\n";
    ok &= put(out / "fsl_gradients" / "rows", std::vector<char>(rows.begin(), rows.end()));
    const std::string columns =
        std::string("0 0 0\n1 0 0\n0 1 0\n0 0 1\n0.6 0.8 0\n0 0.6 0.8\n") + '\0' + "0\n1000\n1000\n1000\n1000\n3000\n";
    ok &= put(out / "fsl_gradients" / "columns", std::vector<char>(columns.begin(), columns.end()));
    // The whole commands read their sizes and choices from the input's end, then its values from
    // the front: a few kilobytes of varied bytes, each seed another route.
    unsigned state = 12345;
    for (const char* harness : {"correct", "calibrate"})
        for (int seed = 0; seed < 4; ++seed) {
            std::vector<char> bytes(3000 + 1000 * seed);
            for (char& b : bytes) b = static_cast<char>((state = state * 1103515245u + 12345u) >> 24);
            for (int i = 1; i <= 24; ++i)
                bytes[bytes.size() - static_cast<std::size_t>(i)] = static_cast<char>(seed * 37 + i);
            ok &= put(out / harness / ("route_" + std::to_string(seed)), bytes);
        }
    // The GE harness reads its choices from the input's end (FuzzedDataProvider), one byte each:
    // radius, centre x and y (8: centred), the B0 scale and the 18 plane scales (160: 1.0), the
    // number of edited bytes, then the edits and whether the file is cut.
    const auto ge_seed = [](int radius, int scale, std::vector<int> tail) {
        std::vector<int> taken{radius, 8, 8, scale};
        for (int i = 0; i < 18; ++i) taken.push_back(scale + (i % 3) * 5);
        taken.insert(taken.end(), tail.begin(), tail.end());
        std::vector<char> bytes;
        for (auto it = taken.rbegin(); it != taken.rend(); ++it) bytes.push_back(static_cast<char>(*it));
        return bytes;
    };
    ok &= put(out / "ge" / "phantom", ge_seed(24, 160, {0, 0}));
    ok &= put(out / "ge" / "half_fields", ge_seed(30, 144, {0, 0}));
    ok &= put(out / "ge" / "no_object", ge_seed(0, 160, {0, 0}));
    ok &= put(out / "ge" / "edited", ge_seed(20, 160, {2, 0x10, 0x27, 0x55, 0x40, 0x00, 0x7f, 0x03, 0x99, 0}));
    ok &= put(out / "ge" / "cut", ge_seed(24, 160, {0, 1, 0x40, 0x20, 0x10}));
    // Command lines, the words ended by zero bytes.
    const std::vector<std::vector<std::string>> lines{
        {"correct", "--dti", "dwi.nii.gz", "--b0", "b0.nii", "--tacq", "34.2", "--pe-dir", "j-", "--output", "out"},
        {"correct",
         "--dti",
         "dwi.hdr",
         "--calibration",
         "t.calb",
         "--scheme",
         "s.txt",
         "--smooth",
         "3",
         "--despike",
         "--modulation",
         "jacobian",
         "--datatype",
         "float32",
         "--compression-level",
         "6",
         "--output",
         "o.nii.gz",
         "--force",
         "--verbose"},
        {"correct",  "--dti",     "dwi.nii",  "--json",        "dwi.json", "--bvec",         "dwi.bvec",  "--bval",
         "dwi.bval", "--b0",      "fmap.nii", "--field-units", "Hz",       "--readout-time", "0.05",      "--reverse",
         "rev.nii",  "--combine", "lsr",      "--lsr-lambda",  "0.1",      "--save-shift",   "shift.nii", "--qc",
         "qc",       "-o",        "x"},
        {"distort", "--input", "s.nii", "--b0", "b0.nii", "--tacq", "30", "--modulation", "none", "--output", "d"},
        {"calibrate", "--fieldmaps", "maps.hdr", "--scheme", "s.txt", "--field-units", "T", "--mask", "m.nii",
         "--amplitude", "4", "--output", "ecif.nii"},
        {"fieldmap", "--phase1", "p1.nii", "--phase2", "p2.nii", "--magnitude", "m.nii", "--json", "f.json", "--output",
         "fm.nii"},
        {"fieldmap", "--fieldmap", "fm.nii", "--units", "rad/s", "--output", "b0"},
        {"ge", "--pfile", "scan.p", "--output", "table", "--dumps", "d", "--threads", "2"},
        {"info", "a.nii", "--verbose"},
        {"compare", "a.nii", "b.nii", "--interior", "3"},
        {"pepolar", "--input", "ap.nii", "--input", "pa.nii", "--pe-dir", "j", "--pe-dir", "j-", "--readout-time",
         "0.04", "--output", "f", "--corrected", "c.nii"},
        {"phantom", "--output", "ph", "--nx", "64", "--ny", "48", "--nz", "2", "--format", "nifti", "--seed", "3"},
        {"report", "run.json", "--output", "r.html"},
        {"snapshot", "a.nii", "--output", "a.png", "--slice", "1", "--volume", "0", "--scale", "2"},
        {"correct", "--help"},
        {"--version"},
    };
    int line_number = 0;
    for (const auto& words : lines) {
        std::vector<char> bytes;
        for (const auto& w : words) {
            bytes.insert(bytes.end(), w.begin(), w.end());
            bytes.push_back('\0');
        }
        ok &= put(out / "cli" / ("line_" + std::to_string(line_number++)), bytes);
    }
    // gzip: the route, level, member size, threads, repeats, write size and cut come from the
    // input's end, the data from its front: text, a phantom's doubles, and a gzip file as it is.
    const auto gzip_seed = [](std::vector<char> data, std::vector<int> choices) {
        for (auto it = choices.rbegin(); it != choices.rend(); ++it) data.push_back(static_cast<char>(*it));
        return data;
    };
    std::vector<char> doubles(reinterpret_cast<const char*>(phantom->b0.data()),
                              reinterpret_cast<const char*>(phantom->b0.data()) + 4096);
    const std::string words = "a run of text that repeats, then changes as each copy is xored with its number ";
    for (int route = 0; route < 2; ++route) {
        ok &= put(out / "gzip" / ("text_" + std::to_string(route)),
                  gzip_seed(std::vector<char>(words.begin(), words.end()), {route, 6, 0, 2, 255, 7, 0, 0, 0, 1, 2}));
        ok &= put(out / "gzip" / ("doubles_" + std::to_string(route)),
                  gzip_seed(doubles, {route, 1, 3, 1, 100, 0, 255, 0, 0, 0, 5}));
    }
    if (auto members = gzip_members(reinterpret_cast<const unsigned char*>(doubles.data()), doubles.size(), 6)) {
        std::vector<char> file(members->begin(), members->end());
        ok &= put(out / "gzip" / "file", gzip_seed(file, {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    }
    fs::remove_all(work);
    return ok ? 0 : 1;
}
