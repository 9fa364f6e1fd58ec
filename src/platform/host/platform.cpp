// Configuration of the host device: the thread count of the kernel pool, FFTW and
// the fused executor, the memory budget, the planning rigour of the transforms
// and the choice between the fused executor and the kernel path.
#include "platform/platform.h"

#include <omp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>

#include "base/host_executor.h"
#include "platform/host/host_config.h"

namespace {

struct host_config {
    std::mutex lock;
    bool configured = false;
    int threads = 0;
    bool threads_given = false;  // by the setting or OMP_NUM_THREADS
    host_executor_choice executor{-1, 0};
    int memory_mib = 0;
    int fft_measure = 1;
    size_t budget = 0;  // 0 until first fixed
};

host_config& config() {
    static host_config c;
    return c;
}

// The thread count OMP_NUM_THREADS asks for (as the test runner does, to share the
// cores between parallel tests), or 0.
int environment_threads() {
    const char* env = std::getenv("OMP_NUM_THREADS");
    const int n = env ? std::atoi(env) : 0;
    return n > 0 ? n : 0;
}

// The default thread count: OMP_NUM_THREADS when the environment sets it, else
// every CPU this process may run on.
int default_threads() {
    if (const int n = environment_threads()) return n;
    return usable_cpus();
}

// Digits per thread below which the fused executor's team gains nothing worth its
// barriers. Three barriers per squaring cost a few microseconds on a quiet machine;
// on a loaded one every barrier waits for the slowest, possibly descheduled,
// member. Measured with every core busy with other work: at 14K and 56K a team of
// four or eight took 4 to 6 times a quiet thread's time, a team of n / 24K at most
// 2.4 times; from 448K up any team size stayed below twice.
constexpr int k_digits_per_thread = 24 * 1024;


// MemAvailable of /proc/meminfo in bytes, 0 if it cannot be read.
size_t available_memory() {
    std::ifstream in("/proc/meminfo");
    std::string key;
    unsigned long long kib = 0;
    std::string unit;
    while (in >> key >> kib) {
        std::getline(in, unit);
        if (key == "MemAvailable:") return static_cast<size_t>(kib) * 1024;
    }
    return 0;
}

void apply_threads(int threads) { omp_set_num_threads(threads); }

}  // namespace

void platform_configure(const platform_options& options) {
    host_config& c = config();
    std::lock_guard<std::mutex> guard(c.lock);
    c.configured = true;
    const int usable = usable_cpus();
    if (options.cpu_threads > usable)
        std::fprintf(stderr,
                     "Warning: %d CPU threads asked for, more than the %d CPUs this process may use; they wait for "
                     "each other on the CPUs they share.\n",
                     options.cpu_threads, usable);
    c.threads = options.cpu_threads > 0 ? options.cpu_threads : default_threads();
    c.threads_given = options.cpu_threads > 0 || environment_threads() > 0;
    c.executor = {options.kernel_path < 0 ? -1 : options.kernel_path != 0 ? 1 : 0, options.fused_lanes};
    c.memory_mib = options.memory_mib > 0 ? options.memory_mib : 0;
    c.fft_measure = options.fft_measure != 0 ? 1 : 0;
    c.budget = 0;  // fixed again at the next query
    apply_threads(c.threads);
}

int platform_threads() { return host_thread_count(); }

const char* platform_kind() { return "host"; }

int host_thread_count() {
    host_config& c = config();
    std::lock_guard<std::mutex> guard(c.lock);
    if (!c.configured) {
        c.configured = true;
        c.threads = default_threads();
        c.threads_given = environment_threads() > 0;
        apply_threads(c.threads);
    }
    return c.threads;
}

int host_executor_threads(int n) {
    const int most = host_thread_count();
    host_config& c = config();
    std::lock_guard<std::mutex> guard(c.lock);
    if (c.threads_given) return most;
    const int by_size = n / k_digits_per_thread;
    return by_size < 1 ? 1 : (by_size < most ? by_size : most);
}

void host_pool_rest() { omp_pause_resource_all(omp_pause_soft); }

host_executor_choice host_executor() {
    host_executor_choice chosen;
    const char* env = std::getenv("VELTRIM_EXECUTOR");
    if (env && parse_host_executor(env, &chosen.kernel_path, &chosen.lanes)) return chosen;
    host_config& c = config();
    std::lock_guard<std::mutex> guard(c.lock);
    return c.executor;
}

size_t host_memory_budget() {
    host_config& c = config();
    std::lock_guard<std::mutex> guard(c.lock);
    if (c.budget == 0) {
        if (c.memory_mib > 0) {
            c.budget = static_cast<size_t>(c.memory_mib) << 20;
        } else {
            const size_t avail = available_memory();
            // Without /proc/meminfo, a modest budget keeps the program usable.
            c.budget = avail > 0 ? avail / 2 : static_cast<size_t>(1) << 30;
        }
    }
    return c.budget;
}

int host_fft_measure() {
    const char* env = std::getenv("VELTRIM_FFT_PLANNING");
    if (env && std::strcmp(env, "estimate") == 0) return 0;
    if (env && std::strcmp(env, "measure") == 0) return 1;
    host_config& c = config();
    std::lock_guard<std::mutex> guard(c.lock);
    return c.fft_measure;
}

const char* device_memory_words() { return "of the host memory budget"; }

void print_free_device_memory(const device_memory& m) {
    std::printf("The host memory budget has %zuM of %zuM free (HostMemory sets it; by default half of the memory "
                "available at start-up).\n",
                m.free_bytes >> 20, m.total_bytes >> 20);
}
