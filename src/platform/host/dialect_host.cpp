// The host dialect's constants that kernels must not see as constants.
#include "platform/dialect.h"

extern const int k_host_mirror_step = -1;
