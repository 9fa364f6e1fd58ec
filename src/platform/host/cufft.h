// The host device's FFT library: the cuFFT calls Veltrim makes, over FFTW.
// A plan is an FFTW plan for a batch of transforms of n complex points, in either
// direction, unnormalized, executed in place on the buffer given at execution time.
#pragma once

struct host_fft_plan;
typedef host_fft_plan* cufftHandle;

struct cufftDoubleComplex {
    double x;
    double y;
};

enum cufftResult {
    CUFFT_SUCCESS = 0,
    CUFFT_INVALID_PLAN = 1,
    CUFFT_ALLOC_FAILED = 2,
    CUFFT_INVALID_TYPE = 3,
    CUFFT_INVALID_VALUE = 4,
    CUFFT_INTERNAL_ERROR = 5,
    CUFFT_EXEC_FAILED = 6,
    CUFFT_SETUP_FAILED = 7,
    CUFFT_INVALID_SIZE = 8,
    CUFFT_UNALIGNED_DATA = 9,
};

enum cufftType { CUFFT_Z2Z = 0x69 };

inline constexpr int CUFFT_FORWARD = -1;
inline constexpr int CUFFT_INVERSE = 1;

cufftResult cufftPlan1d(cufftHandle* plan, int nx, cufftType type, int batch);
// The advanced layout: element x of transform b at b * idist + x * istride (rank 1;
// the output layout must equal the input's, as transforms run in place).
cufftResult cufftPlanMany(cufftHandle* plan, int rank, int* n, int* inembed, int istride, int idist, int* onembed,
                          int ostride, int odist, cufftType type, int batch);
cufftResult cufftExecZ2Z(cufftHandle plan, cufftDoubleComplex* idata, cufftDoubleComplex* odata,
                         int direction);
cufftResult cufftDestroy(cufftHandle plan);
