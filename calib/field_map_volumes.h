#pragma once
// A field-map series handed to an estimator a volume at a time, so that a study's series is
// never held whole: volume 0 the B0 map, then one volume a direction.

#include <functional>

#include "core/error.h"

namespace fieldmend {

// Volume k (nx*ny*nz doubles), asked for in order k = 0, 1, ...; the estimator may change it
// (each direction becomes its difference from volume 0) and is done with it at the next call,
// except volume 0, which stays valid to the end. An Error stops the estimation with it.
using FieldMapVolumes = std::function<Result<double*>(int k)>;

}  // namespace fieldmend
