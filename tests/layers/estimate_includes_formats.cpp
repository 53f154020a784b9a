// Compiled with the include path of the estimate layer: estimators take images, never files.
#include "formats/image_io.h"
