#pragma once
// Types shared by every part of fieldmend.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

// One image volume (or a series of them) in memory: doubles in file order,
// x fastest, then y, z and the fourth dimension. Dimensions travel beside it.
using Volume = std::vector<double>;

// The Analyze 7.5 header exactly as stored: 348 bytes, no padding.
struct AnalyzeHeader {
    // header_key
    std::int32_t sizeof_hdr;     // 0: 348 in the file's byte order
    char data_type[10];          // 4
    char db_name[18];            // 14
    std::int32_t extents;        // 32
    std::int16_t session_error;  // 36
    char regular;                // 38
    char hkey_un0;               // 39
    // image_dimension
    std::int16_t dim[8];         // 40: dim[0] = count, dim[1..] sizes; dim[7] doubles as the swap marker
    char vox_units[4];           // 56
    char cal_units[8];           // 60
    std::int16_t unused1;        // 68
    std::int16_t datatype;       // 70
    std::int16_t bitpix;         // 72
    std::int16_t dim_un0;        // 74
    float pixdim[8];             // 76
    float vox_offset;            // 108
    float funused1;              // 112
    float funused2;              // 116
    float funused3;              // 120
    float cal_max;               // 124
    float cal_min;               // 128
    float compressed;            // 132
    float verified;              // 136
    std::int32_t glmax;          // 140
    std::int32_t glmin;          // 144
    // data_history
    char descrip[80];            // 148
    char aux_file[24];           // 228
    char orient;                 // 252
    char originator[10];         // 253
    char generated[10];          // 263
    char scannum[10];            // 273
    char patient_id[10];         // 283
    char exp_date[10];           // 293
    char exp_time[10];           // 303
    char hist_un0[3];            // 313
    std::int32_t views;          // 316
    std::int32_t vols_added;     // 320
    std::int32_t start_field;    // 324
    std::int32_t field_skip;     // 328
    std::int32_t omax;           // 332
    std::int32_t omin;           // 336
    std::int32_t smax;           // 340
    std::int32_t smin;           // 344
};
static_assert(sizeof(AnalyzeHeader) == 348, "AnalyzeHeader must be exactly 348 bytes");
static_assert(offsetof(AnalyzeHeader, dim) == 40 && offsetof(AnalyzeHeader, pixdim) == 76 &&
                  offsetof(AnalyzeHeader, descrip) == 148 && offsetof(AnalyzeHeader, views) == 316,
              "AnalyzeHeader fields must sit at their Analyze 7.5 offsets");

// dim[7] of an in-memory header read from a big-endian file.
constexpr std::int16_t byte_swap_marker = -1;

// Header summary handed to the commands.
struct VolumeInfo {
    int dim_count = 0;
    std::array<int, 8> dims{};  // dims[dim_count] is the byte-order flag (-1 swapped, 0 native)
    int datatype = 0;
    std::array<double, 3> field_of_view{};
};

// The ".calb" table: (w-1)*nz rows of four doubles, row (v-1)*nz + z.
using CalibrationTable = std::vector<double>;

// Diffusion directions (g1, g2, g3), one row per diffusion-weighted volume.
struct GradientScheme {
    static constexpr int capacity = 50;
    std::array<std::array<float, 3>, capacity> rows{};
};

// The acquisition record passed by value to the numerical routines.
struct AcquisitionParams {
    std::int16_t nx = 0;
    std::int16_t ny = 0;
    std::int16_t nz = 0;
    std::int16_t nte = 0;  // echoes
    std::int16_t w = 0;    // volumes (nw in the correction)
    double tacq_ms = 0.0;  // time of acquisition, milliseconds
    std::array<double, 3> fov{};
    double dte = 0.0;  // echo spacing, seconds
    std::array<double, 128> echo_times{};
};
