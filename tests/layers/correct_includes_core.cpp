// Compiled with the include path of the correct layer: its own headers and core's are there.
#include "core/image.h"
#include "correct/resample.h"
int main() { return 0; }
