// The usage text, which the option parser links, reports the self-test's
// duration; the self-test itself is not part of a fuzz target.
#include "run/run.h"

int selftest_estimate(int level) { return level * 60; }
