// Compiled with the include path of the correct layer: a correction must not reach up
// into the command flows, so this include must not be found.
#include "commands/correct_command.h"
