// Entry point: everything happens in the driver library, which the tests link too.
#include "driver/Driver.h"

int main(int argc, char** argv) { return runMain(argc, argv); }
