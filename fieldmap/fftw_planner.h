#pragma once
// FFTW's planner is not thread-safe (executing distinct plans is): every plan is made
// and destroyed under this one lock.

#include <mutex>

namespace fieldmend {

std::mutex& fftw_planner_lock();

}  // namespace fieldmend
