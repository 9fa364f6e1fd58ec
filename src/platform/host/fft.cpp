// The host device's transforms: cuFFT's one-dimensional double-complex plans
// over FFTW. A plan is FFTW's in-place transform of nx points with sign +1
// (FFTW_BACKWARD), unnormalized, made on a scratch buffer so that planning never
// touches live data, and executed on the caller's buffer with FFTW's new-array
// execute. Plans are cached per shape for the process; measured plans are kept
// as wisdom in the per-device file "<device>_wisdom.txt" of the working
// directory, imported before the first plan and rewritten when planning has
// measured something new.
#include <fftw3.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <unordered_set>

#include "platform/host/cufft.h"
#include "platform/host/host_config.h"
#include "platform/host/runtime.h"
#include "base/base.h"

namespace {

// One FFTW plan for a shape: size, offset of the data from FFTW's SIMD
// alignment, thread count and rigour. FFTW requires the new-array execute's
// buffer to have the alignment the plan was made with.
using plan_key = std::tuple<int, int, int, int>;

struct fftw_plan_deleter {
    void operator()(fftw_plan_s* p) const { fftw_destroy_plan(p); }
};
using fftw_plan_ptr = std::unique_ptr<fftw_plan_s, fftw_plan_deleter>;

struct fftw_buffer_deleter {
    void operator()(void* p) const { fftw_free(p); }
};

struct fft_state {
    std::mutex lock;  // the planner and the caches; never held by kernels
    bool started = false;
    std::string wisdom;  // the wisdom as last read or written
    std::map<plan_key, fftw_plan_ptr> plans;
    std::unordered_set<const host_fft_plan*> handles;
};

fft_state& state() {
    static fft_state s;
    return s;
}

std::string wisdom_file_name() {
    cudaDeviceProp prop;
    return (cudaGetDeviceProperties(&prop, 0) == cudaSuccess ? device_file_stem(prop.name) : "") + "_wisdom.txt";
}

std::string current_wisdom() {
    char* text = fftw_export_wisdom_to_string();
    std::string s = text ? text : "";
    fftw_free(text);
    return s;
}

// Once per process, before the first plan: FFTW's threads and the stored wisdom.
void start_planner(fft_state& s) {
    if (s.started) return;
    s.started = true;
    fftw_init_threads();
    fftw_import_wisdom_from_filename(wisdom_file_name().c_str());
    s.wisdom = current_wisdom();
}

// Writes the wisdom when it differs from what the file held, through a
// temporary file and a rename so that a reader never sees half a file.
void save_wisdom(fft_state& s) {
    std::string now = current_wisdom();
    if (now == s.wisdom) return;
    const std::string name = wisdom_file_name();
    const std::string tmp = name + ".tmp" + std::to_string(static_cast<long>(getpid()));
    FILE* f = std::fopen(tmp.c_str(), "w");
    if (!f) return;  // a read-only directory only costs the next start its planning time
    const bool ok = std::fwrite(now.data(), 1, now.size(), f) == now.size();
    if (std::fclose(f) != 0 || !ok || std::rename(tmp.c_str(), name.c_str()) != 0) {
        std::remove(tmp.c_str());
        return;
    }
    s.wisdom = std::move(now);
}

// A section in which a stop request ends the process (stop_ends_process); one
// that came before it ends the process on entry.
class stop_ending_section {
public:
    explicit stop_ending_section(bool on) : on_(on) {
        if (!on_) return;
        stop_request.set_ends_process(true);
        if (stop_request.any()) {
            std::fflush(nullptr);
            _exit(0);
        }
    }
    ~stop_ending_section() {
        if (on_) stop_request.set_ends_process(false);
    }
    stop_ending_section(const stop_ending_section&) = delete;
    stop_ending_section& operator=(const stop_ending_section&) = delete;

private:
    bool on_;
};

int alignment_offset(const void* p) {
    return fftw_alignment_of(reinterpret_cast<double*>(const_cast<void*>(p)));
}

// The plan for nx points at the given alignment offset; planned on demand.
fftw_plan find_plan(fft_state& s, int nx, int offset, cufftResult* err) {
    const int threads = host_thread_count();
    const int measure = host_fft_measure();
    const plan_key key{nx, offset, threads, measure};
    auto it = s.plans.find(key);
    if (it != s.plans.end()) return it->second.get();

    start_planner(s);
    // The scratch buffer has the same offset from SIMD alignment as the data.
    std::unique_ptr<void, fftw_buffer_deleter> scratch(
        fftw_malloc(static_cast<size_t>(nx) * sizeof(fftw_complex) + 64));
    if (!scratch) {
        *err = CUFFT_ALLOC_FAILED;
        return nullptr;
    }
    auto* data = reinterpret_cast<fftw_complex*>(static_cast<char*>(scratch.get()) + offset);
    fftw_plan_with_nthreads(threads);
    fftw_plan p = nullptr;
    {
        // Measuring can take minutes at the longest lengths and cannot be cut
        // short; it leaves nothing to save, so a stop meanwhile ends the process.
        const stop_ending_section section(measure != 0);
        p = fftw_plan_dft_1d(nx, data, data, FFTW_BACKWARD, measure ? FFTW_MEASURE : FFTW_ESTIMATE);
    }
    if (!p) {
        *err = CUFFT_SETUP_FAILED;
        return nullptr;
    }
    s.plans.emplace(key, fftw_plan_ptr(p));
    if (measure) save_wisdom(s);
    return p;
}

}  // namespace

struct host_fft_plan {
    int nx;
    fftw_plan aligned;  // for buffers on FFTW's SIMD alignment, as device memory is
};

cufftResult cufftPlan1d(cufftHandle* plan, int nx, cufftType type, int batch) {
    if (!plan) return CUFFT_INVALID_VALUE;
    *plan = nullptr;
    if (type != CUFFT_Z2Z) return CUFFT_INVALID_TYPE;
    if (nx <= 0) return CUFFT_INVALID_SIZE;
    if (batch != 1) return CUFFT_INVALID_VALUE;
    fft_state& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    cufftResult err = CUFFT_SUCCESS;
    fftw_plan p = find_plan(s, nx, 0, &err);
    if (!p) return err;
    auto* h = new host_fft_plan{nx, p};
    s.handles.insert(h);
    *plan = h;
    return CUFFT_SUCCESS;
}

cufftResult cufftExecZ2Z(cufftHandle plan, cufftDoubleComplex* idata, cufftDoubleComplex* odata,
                         int direction) {
    if (!plan) return CUFFT_INVALID_PLAN;
    if (!idata || idata != odata) return CUFFT_INVALID_VALUE;  // in place only
    if (direction != CUFFT_INVERSE) return CUFFT_INVALID_VALUE;
    if (reinterpret_cast<uintptr_t>(idata) % 16 != 0) return CUFFT_UNALIGNED_DATA;
    auto* data = reinterpret_cast<fftw_complex*>(idata);
    fftw_plan p = nullptr;
    {
        fft_state& s = state();
        std::lock_guard<std::mutex> guard(s.lock);
        if (!s.handles.count(plan)) return CUFFT_INVALID_PLAN;
        const int offset = alignment_offset(idata);
        if (offset == 0) {
            p = plan->aligned;
        } else {
            cufftResult err = CUFFT_SUCCESS;
            p = find_plan(s, plan->nx, offset, &err);
            if (!p) return err;
        }
    }
    // Executing a plan is thread-safe in FFTW and needs no lock of ours.
    fftw_execute_dft(p, data, data);
    return CUFFT_SUCCESS;
}

cufftResult cufftDestroy(cufftHandle plan) {
    if (!plan) return CUFFT_INVALID_PLAN;
    fft_state& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    if (!s.handles.erase(plan)) return CUFFT_INVALID_PLAN;
    delete plan;
    return CUFFT_SUCCESS;
}
