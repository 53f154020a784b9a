#pragma once
// Physical constants, defined once.

namespace fieldmend {

// The proton gyromagnetic ratio over 2 pi, hertz per tesla: a field offset of dB
// displaces an echo-planar voxel by this * dB * readout time, in voxels.
constexpr double gyromagnetic_hz_per_tesla = 4.258e7;

// The gyromagnetic ratio in rad/s/T as the scanner's software rounds it
// (2 * 3.14159265 * 42.58e6): the multi-echo phase fits use this value.
constexpr double gyromagnetic_rad_per_s_per_tesla = 2 * 3.14159265 * 42.58e6;

}  // namespace fieldmend
