/*
 * Every caller gets the same mutex, ready before its first use.
 */
#include "fieldmap/fftw_planner.h"

namespace fieldmend {

std::mutex& fftw_planner_lock() {
    static std::mutex lock;
    return lock;
}

}  // namespace fieldmend
