// Files that once crashed the commands (aborts, segfaults, the out-of-memory killer), or ended
// in a wrong result that looked like success: each is now refused with a line naming it, a
// failed run's exit status and nothing written.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace fs = std::filesystem;
using fmtest::run_cli;

namespace {

// Plain substring search, so an empty part is found in every text; a case with an empty expected
// line would check nothing of the message.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Copies the value's bytes with memcpy because header offsets need not suit the type's alignment.
// Callers spell out T, since it alone sets the field's width: an int deduced where 2 bytes are
// meant would overwrite the next field. Nothing is bounds-checked, so at + sizeof value must lie
// inside the buffer, and bytes land in the host's own order.
template <typename T> void put(std::vector<char>& bytes, std::size_t at, T value) {
    std::memcpy(bytes.data() + at, &value, sizeof value);
}

// The old size is taken before the resize, as that is where the voxels begin. An empty list skips
// the copy because data() of an empty vector may be null, which memcpy does not allow; the sparse
// cases pass such a list.
void append_floats(std::vector<char>& bytes, const std::vector<float>& voxels) {
    const std::size_t at = bytes.size();
    bytes.resize(at + 4 * voxels.size());
    if (!voxels.empty()) std::memcpy(bytes.data() + at, voxels.data(), 4 * voxels.size());
}

// The three rows of an sform.
using Srow = std::array<float, 12>;

// A NIfTI-1 single file of float32 voxels, written field by field at the format's offsets
// (little-endian), apart from the library's writer; with an sform when one is given.
std::vector<char> nifti1_file(const std::vector<int>& sizes, const std::vector<float>& voxels,
                              const Srow* srow = nullptr) {
    // A 348-byte header and 4 zero bytes, which say that no extension follows. The voxel count is
    // not compared with the sizes, and that is how the cases below build headers that claim more
    // than the file holds.
    std::vector<char> b(352, 0);
    put<std::int32_t>(b, 0, 348);
    put<std::int16_t>(b, 40, static_cast<std::int16_t>(sizes.size()));
    // All seven sizes are filled, the unused ones with 1 so that they leave the product unchanged:
    // {8, 8, 4, 2} becomes 8, 8, 4, 2, 1, 1, 1. The fields are 16 bits wide, so a size above 32767
    // does not fit here.
    for (std::size_t i = 0; i < 7; ++i)
        put<std::int16_t>(b, 42 + 2 * i, static_cast<std::int16_t>(i < sizes.size() ? sizes[i] : 1));
    put<std::int16_t>(b, 70, 16);  // float32
    // Bits per voxel, which has to agree with the datatype above: 4 bytes of 8 bits.
    put<std::int16_t>(b, 72, 32);
    for (std::size_t i = 0; i < 4; ++i) put<float>(b, 76 + 4 * i, 1.0f);  // qfac and the voxel size
    put<float>(b, 108, 352.0f);                                           // vox_offset
    put<float>(b, 112, 1.0f);                                             // scl_slope
    b[123] = 2;                                                           // millimetres
    // Without an sform both transform codes stay 0 from the zeroed buffer; with one, the qform
    // code still stays 0, so the sform is the only transform the file offers.
    if (srow) {
        put<std::int16_t>(b, 254, 1);  // sform_code: scanner
        // Row by row, four floats each, starting at 280, 296 and 312. Entry 5, the second row's y
        // term, goes to 280 + 20 = 300; entries 3, 7 and 11 are the shifts.
        for (std::size_t i = 0; i < 12; ++i) put<float>(b, 280 + 4 * i, (*srow)[i]);
    }
    // The magic is four bytes including its terminating zero; the plus sign marks header and
    // voxels as being in one file.
    std::memcpy(b.data() + 344, "n+1\0", 4);
    append_floats(b, voxels);
    return b;
}

// A NIfTI-2 single file of float32 voxels (540-byte header at its offsets, 544 bytes before the voxels).
std::vector<char> nifti2_file(const std::vector<long long>& sizes, const std::vector<float>& voxels) {
    std::vector<char> b(544, 0);
    put<std::int32_t>(b, 0, 540);
    // Eight bytes: the name with its zero, then line-end characters that would be altered if the
    // file went through a text-mode transfer.
    std::memcpy(b.data() + 4, "n+2\0\r\n\032\n", 8);
    put<std::int16_t>(b, 12, 16);
    put<std::int16_t>(b, 14, 32);
    // Sizes are 64 bits wide in this format, so 65536 fits, which the 16-bit fields of nifti1_file
    // cannot hold.
    put<std::int64_t>(b, 16, static_cast<std::int64_t>(sizes.size()));
    for (std::size_t i = 0; i < 7; ++i) put<std::int64_t>(b, 24 + 8 * i, i < sizes.size() ? sizes[i] : 1);
    for (std::size_t i = 0; i < 4; ++i) put<double>(b, 104 + 8 * i, 1.0);
    put<std::int64_t>(b, 168, 544);
    put<double>(b, 176, 1.0);
    put<std::int32_t>(b, 500, 2);
    append_floats(b, voxels);
    return b;
}

// The ASSERT macros return from this function only: the caller goes on, but the test is marked as
// failed. gzwrite returns the count of uncompressed bytes as an int, hence the casts. gzclose is
// checked too because it flushes the remaining data and the gzip trailer.
void write_gzip(const std::string& path, const std::vector<char>& bytes) {
    gzFile f = gzopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(gzwrite(f, bytes.data(), static_cast<unsigned>(bytes.size())), static_cast<int>(bytes.size()));
    ASSERT_EQ(gzclose(f), Z_OK);
}

// A .nii whose header claims far more than the file holds in data, the rest a hole: the
// file's size backs the claim, so only the memory the work needs can refuse it.
void write_sparse(const std::string& path, const std::vector<char>& header, std::uintmax_t size) {
    // The header has to be on disk first, since resize_file works on an existing file. The size
    // must not be below the header's length, or the header would be cut; bytes added by growing
    // read as zeros.
    fmtest::write_bytes(path, header);
    fs::resize_file(path, size);
}

// Grids in the world: the series 8 x 8 x 4 of 2 mm, the field map 6 x 6 x 5 of 3 mm, turned
// by 10 degrees about z and shifted (another, oblique grid).
const Srow series_srow{2, 0, 0, -8, 0, 2, 0, -8, 0, 0, 2, -4};
// Row-major, with the shift last in each row. Each column of the 3 x 3 part has length 3, the
// voxel size: the first is about (2.954, 0.521, 0).
Srow oblique_srow() {
    const float c = static_cast<float>(3 * std::cos(0.17453292)), s = static_cast<float>(3 * std::sin(0.17453292));
    return {c, -s, 0, -7.5f, s, c, 0, -9.0f, 0, 0, 3, -6.5f};
}

// One value for each of the 180 voxels, cycling through 0 to 6e-7, so the map is neither constant
// nor large.
std::vector<float> field_values() {
    std::vector<float> v(6 * 6 * 5);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = 1e-7f * static_cast<float>(i % 7);
    return v;
}

void write_field_map(const std::string& path) {
    const Srow srow = oblique_srow();
    fmtest::write_bytes(path, nifti1_file({6, 6, 5}, field_values(), &srow));
}

// Two volumes of 256 voxels, all 100. The sform is a parameter so that a case can plant a bad
// entry in it; the two-column bvec and bval files further down match the two volumes.
void write_series(const std::string& path, const Srow& srow) {
    fmtest::write_bytes(path, nifti1_file({8, 8, 4, 2}, std::vector<float>(8 * 8 * 4 * 2, 100.0f), &srow));
}

// A depth of 2 gives [[]], which is valid JSON, so the depth is all that can be objected to.
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// One run of the command line and what it must lead to. The tables fill the fields by position, so
// their order here matters. run_cases calls make first and then passes args to the command; file
// names in both are relative.
struct CrashCase {
    const char* name;
    std::function<void()> make;  // writes the inputs in the working folder
    std::vector<std::string> args;
    int exit_code;         // 1 for a refused input, 2 for a refused option
    std::string expected;  // a part of the error line: the file and the problem
    // Empty for a command that writes no file, such as info; run_cases then skips the check.
    std::string output;    // what must not have been written
};

// 64 bytes of voxels, far fewer than any header that uses them claims.
std::vector<float> few_voxels() { return std::vector<float>(16, 1.0f); }

const std::vector<CrashCase> crash_cases = {
    {"gz claiming 1000^3 before the field map is resampled",
     [] {
         // The claim is 2 x 10^9 voxels of 4 bytes, 8 GB, against 64 bytes of data. A compressed
         // file's size on disk does not show how much it inflates to, so the shortfall appears
         // only by inflating it.
         write_gzip("big.nii.gz", nifti1_file({1000, 1000, 1000, 2}, few_voxels(), &series_srow));
         write_field_map("b0.nii");
     },
     {"correct", "--dti", "big.nii.gz", "--b0", "b0.nii", "--output", "out.nii"},
     1,
     "NIfTI file, big.nii.gz, inflates to fewer bytes than its header claims",
     "out.nii"},
    {"gz claiming 32767^3 a volume",
     [] {
         // 32767 is the largest size a NIfTI-1 field holds; cubed and times 4 bytes it comes to
         // about 141 TB for one volume.
         write_gzip("big.nii.gz", nifti1_file({32767, 32767, 32767}, few_voxels(), &series_srow));
         write_field_map("b0.nii");
     },
     {"correct", "--dti", "big.nii.gz", "--b0", "b0.nii", "--output", "out.nii"},
     1,
     "big.nii.gz, inflates to fewer bytes than its header claims: a volume of 32767 x 32767 x 32767",
     "out.nii"},
    {"gz claim in info",
     [] {
         write_gzip("big.nii.gz", nifti1_file({1000, 1000, 1000}, few_voxels()));
     },
     {"info", "big.nii.gz"},
     1,
     "NIfTI file, big.nii.gz, inflates to fewer bytes than its header claims",
     ""},
    {"a claim the file backs (sparse) but memory cannot",
     [] {
         // The file is grown to 32,000,000,352 bytes, exactly the header's claim. The leading 4ull
         // keeps the product in 64 bits, as 2000 cubed alone is past a 32-bit int. The expected
         // 64.0 GB is 8 bytes for each of the 8 x 10^9 voxels.
         write_sparse("huge.nii", nifti1_file({2000, 2000, 2000}, {}, &series_srow), 352 + 4ull * 2000 * 2000 * 2000);
         write_field_map("b0.nii");
     },
     {"correct", "--dti", "huge.nii", "--b0", "b0.nii", "--output", "out.nii"},
     1,
     "Correcting huge.nii (2000 x 2000 x 2000 x 1 voxels; 64.0 GB for the field map on the series' grid alone) needs",
     "out.nii"},
    {"a sparse claim in snapshot",
     [] {
         // The same claim in a command that needs no field map; the expected 96.0 GB comes to 12
         // bytes a voxel.
         write_sparse("huge.nii", nifti1_file({2000, 2000, 2000}, {}), 352 + 4ull * 2000 * 2000 * 2000);
     },
     {"snapshot", "huge.nii", "--output", "s.png"},
     1,
     "Reading the 2000 x 2000 x 2000 x 1 voxels of huge.nii needs 96.0 GB of memory",
     "s.png"},
    {"NIfTI-2 sizes wrapping past 2^64 in info",
     [] {
         // 65536 to the fourth power is 2^64, which is 0 in 64-bit unsigned arithmetic. A plain
         // product would therefore ask for no data at all, and the 64 bytes present would seem
         // enough. The cases that follow put the same file through the other commands.
         fmtest::write_bytes("wrap.nii", nifti2_file({65536, 65536, 65536, 65536}, few_voxels()));
     },
     {"info", "wrap.nii"},
     1,
     "NIfTI file, wrap.nii, claims 65536 x 65536 x 65536 x 65536 voxels of 4 bytes",
     ""},
    {"NIfTI-2 wrapping sizes in correct",
     [] {
         fmtest::write_bytes("wrap.nii", nifti2_file({65536, 65536, 65536, 65536}, few_voxels()));
         // A well-formed field map, so that the series is the only input with something to refuse.
         write_field_map("b0.nii");
     },
     {"correct", "--dti", "wrap.nii", "--b0", "b0.nii", "--output", "out.nii"},
     1,
     "NIfTI file, wrap.nii, claims 65536 x 65536 x 65536 x 65536 voxels",
     "out.nii"},
    {"NIfTI-2 wrapping sizes in calibrate",
     [] {
         fmtest::write_bytes("wrap.nii", nifti2_file({65536, 65536, 65536, 65536}, few_voxels()));
     },
     {"calibrate", "--fieldmaps", "wrap.nii", "--output", "out.calb"},
     1,
     "NIfTI file, wrap.nii, claims 65536 x 65536 x 65536 x 65536 voxels",
     "out.calb"},
    {"NIfTI-2 wrapping sizes in snapshot",
     [] {
         fmtest::write_bytes("wrap.nii", nifti2_file({65536, 65536, 65536, 65536}, few_voxels()));
     },
     {"snapshot", "wrap.nii", "--output", "s.png"},
     1,
     "NIfTI file, wrap.nii, claims 65536 x 65536 x 65536 x 65536 voxels",
     "s.png"},
    {"NIfTI-2 wrapping sizes in fieldmap",
     [] {
         fmtest::write_bytes("wrap.nii", nifti2_file({65536, 65536, 65536, 65536}, few_voxels()));
     },
     {"fieldmap", "--fieldmap", "wrap.nii", "--units", "Hz", "--output", "f.nii"},
     1,
     "NIfTI file, wrap.nii, claims 65536 x 65536 x 65536 x 65536 voxels",
     "f.nii"},
    {"NaN in the series' sform with a field map on another grid",
     [] {
         Srow srow = series_srow;
         // Entry 5 is the y scale, part of the 3 x 3 matrix, so the determinant becomes NaN as
         // well.
         srow[5] = std::numeric_limits<float>::quiet_NaN();
         write_series("dti.nii", srow);
         write_field_map("b0.nii");
     },
     {"correct", "--dti", "dti.nii", "--b0", "b0.nii", "--output", "out.nii"},
     1,
     "NIfTI file, dti.nii, has a voxel-to-world transform (its sform) that is not finite or cannot be inverted",
     "out.nii"},
    {"Inf in the series' sform",
     [] {
         Srow srow = series_srow;
         // Entry 3 is the x shift. It plays no part in the 3 x 3 determinant, which stays at 8, so
         // testing the determinant alone would let this one through.
         srow[3] = std::numeric_limits<float>::infinity();
         write_series("dti.nii", srow);
         write_field_map("b0.nii");
     },
     {"correct", "--dti", "dti.nii", "--b0", "b0.nii", "--output", "out.nii"},
     1,
     "NIfTI file, dti.nii, has a voxel-to-world transform (its sform) that is not finite",
     "out.nii"},
    {"a singular field-map sform",
     [] {
         write_series("dti.nii", series_srow);
         Srow flat = oblique_srow();
         // Clears the third column, the step from slice to slice. Every entry is still finite but
         // the determinant is 0, the other half of the condition in the expected message.
         flat[2] = flat[6] = flat[10] = 0;
         fmtest::write_bytes("b0.nii", nifti1_file({6, 6, 5}, field_values(), &flat));
     },
     {"correct", "--dti", "dti.nii", "--b0", "b0.nii", "--output", "out.nii"},
     1,
     "NIfTI file, b0.nii, has a voxel-to-world transform (its sform) that is not finite or cannot be inverted",
     "out.nii"},
    {"a sidecar nested 100000 deep in an unrelated key",
     [] {
         write_series("dti.nii", series_srow);
         write_field_map("b0.nii");
         // The readout time is usable and the depth sits under a key of no interest, so the
         // refusal has to come from parsing the whole text, not from looking up a value.
         fmtest::write_text("dti.json", "{\"TotalReadoutTime\": 0.05, \"Junk\": " + nested_arrays(100000) + "}");
     },
     {"correct", "--dti", "dti.nii", "--b0", "b0.nii", "--output", "out.nii"},
     1,
     "Sidecar file, dti.json, nests arrays or objects more than 100 deep",
     "out.nii"},
    {"a sidecar that is not JSON",
     [] {
         write_series("dti.nii", series_srow);
         write_field_map("b0.nii");
         fmtest::write_text("dti.json", "{\"TotalReadoutTime\": 0.05,\n \"Units\": }");
     },
     {"correct", "--dti", "dti.nii", "--b0", "b0.nii", "--output", "out.nii"},
     1,
     "Sidecar file, dti.json, is not valid JSON: parse error at line 2, column 11",
     "out.nii"},
    {"a sidecar number beyond a double's range",
     [] {
         write_series("dti.nii", series_srow);
         write_field_map("b0.nii");
         // Correct JSON grammar, but the value is 4.2e899 and a double ends near 1.8e308.
         fmtest::write_text("dti.json", "{\"TotalReadoutTime\": 0.042e901}");
     },
     {"correct", "--dti", "dti.nii", "--b0", "b0.nii", "--output", "out.nii"},
     1,
     "Sidecar file, dti.json, is not valid JSON: number overflow parsing '0.042e901'",
     "out.nii"},
    {"a sidecar holding an array",
     [] {
         write_series("dti.nii", series_srow);
         write_field_map("b0.nii");
         // Valid JSON whose top level has no keys to look up.
         fmtest::write_text("dti.json", "[0.05]");
     },
     {"correct", "--dti", "dti.nii", "--b0", "b0.nii", "--output", "out.nii"},
     1,
     "Sidecar file, dti.json, holds a JSON array, not an object",
     "out.nii"},
    {"an Analyze series of an unsupported datatype",
     [] {
         fmtest::write_analyze_pair("dti", {4, 4, 2, 2}, std::vector<double>(64, 1.0), 16);
         auto header = fmtest::read_bytes("dti.hdr");
         // Offset 70 is the datatype's low byte in a little-endian header. Only the header is
         // patched, after a normal pair was written with code 16, so the voxel data stay as they
         // were.
         header[70] = 32;  // complex
         fmtest::write_bytes("dti.hdr", header);
         fmtest::write_analyze_pair("b0", {4, 4, 2}, std::vector<double>(32, 0.0), 64);
     },
     {"correct", "--dti", "dti.hdr", "--b0", "b0.hdr", "--output", "out.hdr"},
     1,
     "Error: datatype not supported: Image file, dti.img, stores datatype code 32",
     "out.hdr"},
    {"--readout-time nan",
     [] {
         // Both inputs are well formed, so the option's value is the only thing to refuse; that is
         // exit status 2, not 1.
         write_series("dti.nii", series_srow);
         write_field_map("b0.nii");
     },
     {"correct", "--dti", "dti.nii", "--b0", "b0.nii", "--readout-time", "nan", "--output", "out.nii"},
     2,
     "--readout-time: needs a finite number, not \"nan\"",
     "out.nii"},
};

// A phase difference of 8 x 8 x 4 in radians, with the sidecar's echo times.
void write_phasediff(const std::string& sidecar) {
    std::vector<float> phase(8 * 8 * 4);
    // Phases run from 0 to 0.12, well inside one turn, which leaves the echo times as the only
    // fault in these cases.
    for (std::size_t i = 0; i < phase.size(); ++i) phase[i] = 0.01f * static_cast<float>(i % 13);
    fmtest::write_bytes("phasediff.nii", nifti1_file({8, 8, 4}, phase));
    // The sidecar shares the image's stem; the command line names only the image.
    fmtest::write_text("phasediff.json", sidecar);
}

// Inputs that once gave a wrong result and exit 0.
const std::vector<CrashCase> silent_cases = {
    {"a zero bvec on a b=1000 volume",
     [] {
         write_series("dti.nii", series_srow);
         write_field_map("b0.nii");
         // Rows are x, y and z, columns are volumes. The first volume has b = 0 and needs no
         // direction; the second has b = 1000 with (0 0 0), and the message counts it as volume 2.
         fmtest::write_text("dti.bvec", "0 0\n0 0\n0 0\n");
         fmtest::write_text("dti.bval", "0 1000\n");
     },
     {"correct", "--dti", "dti.nii", "--b0", "b0.nii", "--output", "out.nii"},
     1,
     "dti.bvec gives volume 2 no direction (0 0 0) while dti.bval gives it b = 1000",
     "out.nii"},
    {"EchoTime2 before EchoTime1 (the field's sign flipped)",
     [] { write_phasediff("{\"EchoTime1\": 0.014, \"EchoTime2\": 0.004}"); },
     {"fieldmap", "--phasediff", "phasediff.nii", "--output", "out.nii"},
     1,
     "The second echo time (0.004 s, phasediff.json (EchoTime2)) is not later than the first (0.014 s",
     "out.nii"},
    {"echo times in milliseconds (the field 1000 times too small)",
     [] { write_phasediff("{\"EchoTime1\": 4, \"EchoTime2\": 14}"); },
     {"fieldmap", "--phasediff", "phasediff.nii", "--output", "out.nii"},
     1,
     "The echo time 4 in phasediff.json (EchoTime1) is not between 0 and 0.1 s",
     "out.nii"},
    {"a calibration table in mT read as tesla",
     [] {
         fmtest::write_analyze_pair("dti", {4, 4, 2, 3}, std::vector<double>(96, 100.0), 16);
         fmtest::write_analyze_pair("b0", {4, 4, 2}, std::vector<double>(32, 0.0), 64);
         std::string table;
         // The expected 2004 uT can be traced from a row's first two numbers: 4 voxels x 1e-06 +
         // 0.002 = 0.002004 T.
         for (int row = 0; row < 4; ++row) table += "1e-06\t0.002\t-1e-06\t0.002\n";
         fmtest::write_text("t.calb", table);
     },
     {"correct", "--dti", "dti.hdr", "--b0", "b0.hdr", "--calibration", "t.calb", "--output", "out.hdr"},
     1,
     "Calibration file, t.calb, gives direction 1 a field of 2004 uT in slice 0 (slices of 4 x 4 voxels)",
     "out.hdr"},
    {"finite values past float32's range in a NIfTI output",
     [] {
         // 1e35 fits in a float32, whose limit is about 3.4e38, so the input itself is valid and
         // only the computed field goes past the range. All 32 voxels are equal, hence the count
         // of 32 in the message.
         fmtest::write_bytes("f.nii", nifti1_file({4, 4, 2}, std::vector<float>(32, 1e35f)));
     },
     {"fieldmap", "--fieldmap", "f.nii", "--units", "T", "--output", "out.nii"},
     1,
     "File, out.nii, cannot hold 32 values of volume 0: they are finite but beyond float32's range",
     "out.nii"},
    {"an output name ending in / (once a hidden outdir/.nii.gz)",
     [] {
         write_series("dti.nii", series_srow);
         write_field_map("b0.nii");
         // The folder exists, so a missing directory cannot be what stops the run.
         fs::create_directory("outdir");
     },
     {"correct", "--dti", "dti.nii", "--b0", "b0.nii", "--output", "outdir/"},
     2,
     "--output: \"outdir/\" names a folder; give a file name in it",
     "outdir/.nii.gz"},
    {"an output name that is a folder",
     [] {
         write_series("dti.nii", series_srow);
         write_field_map("b0.nii");
         // The setup itself creates taken.nii, so its absence cannot be tested; the case looks for
         // a file placed inside it instead.
         fs::create_directory("taken.nii");
     },
     {"correct", "--dti", "dti.nii", "--b0", "b0.nii", "--output", "taken.nii"},
     2,
     "--output: \"taken.nii\" is a folder; give a file name in it",
     "taken.nii/dti.nii"},
};

// Uses EXPECT throughout, so a case that fails does not keep the later ones from running.
void run_cases(const std::vector<CrashCase>& cases) {
    for (const CrashCase& c : cases) {
        // Adds the case's name to each failure message below, which would otherwise show only
        // these shared lines.
        SCOPED_TRACE(c.name);
        // A new folder for each case, made before make() writes its inputs. The cases reuse names
        // such as dti.nii and dti.json, and a leftover sidecar would change the next result.
        fmtest::TempDir dir;
        c.make();
        const auto r = run_cli(c.args, dir.path().string());
        // Statuses from 128 up follow the shell's convention of 128 plus the signal number, such
        // as 139 for a segmentation fault or 137 for a kill.
        EXPECT_LT(r.exit_code, 128) << "killed by a signal";
        EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
        EXPECT_TRUE(contains(r.err, c.expected)) << r.err;
        if (!c.output.empty()) {
            EXPECT_FALSE(fs::exists(dir.file(c.output)));
        }
        // Nothing half-written either: a corrected image never stands beside no sidecar.
        EXPECT_FALSE(fs::exists(dir.file("out.json")));
    }
}

}  // namespace

TEST(CliCrashTest, EveryReproducerIsRefusedInWordsWithoutACrash) { run_cases(crash_cases); }

TEST(CliCrashTest, EveryOnceSilentWrongResultIsRefusedInWords) { run_cases(silent_cases); }

// A folder named in Latin-1 is no reason to lose the run: the output's sidecar takes the
// provenance line with the name's stray byte replaced (U+FFFD), and stays valid UTF-8.
TEST(CliCrashTest, AFolderNameThatIsNotUtf8StillGivesASidecar) {
    fmtest::TempDir dir;
    // In UTF-8 the byte E9 opens a three-byte sequence; here a slash follows it in the paths, so
    // the name is not valid UTF-8.
    const std::string folder = "caf\xe9";
    fs::create_directory(dir.file(folder));
    write_series(dir.file(folder + "/dti.nii"), series_srow);
    write_field_map(dir.file(folder + "/b0.nii"));
    fmtest::write_text(dir.file(folder + "/dti.json"),
                       "{\"TotalReadoutTime\": 0.05, \"PhaseEncodingDirection\": \"j\"}");
    const auto r =
        run_cli({"correct", "--dti", folder + "/dti.nii", "--b0", folder + "/b0.nii", "--output", folder + "/out.nii"},
                dir.path().string());
    // An ASSERT, because without a successful run there is no sidecar worth reading below.
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const std::string sidecar = fmtest::read_text(dir.file(folder + "/out.json"));
    // EF BF BD is U+FFFD in UTF-8, standing where the single byte E9 was; the rest of the path
    // must be unchanged.
    EXPECT_TRUE(contains(sidecar, "caf\xEF\xBF\xBD/dti.nii")) << sidecar;
    // The input sidecar's readout time has to reach the output as well, not just the provenance
    // line.
    EXPECT_TRUE(contains(sidecar, "\"TotalReadoutTime\": 0.05")) << sidecar;
}
