/*
 * Passes the command line to veltrim_main, whose return value becomes the exit code.
 */
#include "run/run.h"

int main(int argc, char** argv) { return veltrim_main(argc, argv); }
