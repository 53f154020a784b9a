// Compiled with the include path of the estimate layer: estimators see the forward model.
#include "correct/distortion.h"
#include "estimate/unwarp.h"
int main() { return 0; }
