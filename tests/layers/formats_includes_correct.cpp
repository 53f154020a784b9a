// Compiled with the include path of the formats layer: file formats know no numerics.
#include "correct/resample.h"
