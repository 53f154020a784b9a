// Compiled with the include path of the correct layer: the correction knows nothing of estimators.
#include "estimate/unwarp.h"
