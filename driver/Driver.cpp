// placeholder: filled in by its owner
#include "driver/Driver.h"
int runMain(int, char**) { return 0; }
