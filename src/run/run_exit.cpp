// The option parser's exit path: ends the process with the code.
#include <cstdlib>

#include "run/run.h"

void run_exit(int code) { exit(code); }
