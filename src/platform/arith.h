// Exact integer arithmetic of the normalization kernels, chosen per device: the
// GPU uses 64-bit integers and shifts; the CPU holds the same integers exactly in
// doubles (they stay below 2^53), because exact double operations vectorize and
// variable 64-bit shifts and double/int64 conversions do not. Both give the same
// integers for every value whose carries fit their declared width.
//
//   wide_t            an integer of up to 53 bits
//   carry32_t/64_t    the block-shared carry slots of the first pass
//   digit_radix       the size of one digit (Q or Q+1 bits)
//   round_even(v)     v rounded to the nearest integer, ties to even
//   radix_split       v = hi * 2^b + lo with 0 <= lo < 2^b
//   radix_balance     m = d + c * 2^b with -2^(b-1) <= d < 2^(b-1)
//   wide_fits_int32   whether v lies in [-2^31, 2^31)
//   wide_store        stores v into a 32- or 64-bit integer
#pragma once

#include "platform/dialect.h"

#if defined(__CUDACC__)
#include "platform/cuda/arith_cuda.h"
#else
#include "platform/host/arith_host.h"
#endif
