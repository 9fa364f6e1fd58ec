// The host device's configuration as its parts see it: thread counts, memory
// budget, planning rigour and executor, set by platform_configure (or defaulted on
// first use).
#pragma once

#include <cstddef>
#include <string>

// The CPUs this process may run on: those of its affinity mask, fewer when a
// cgroup CPU quota gives less time (at least 1).
int usable_cpus();
// The CPUs of the affinity mask, 0 when it cannot be read.
int affinity_cpus();
// The CPUs the cgroup quotas allow, from the texts of /proc/self/mountinfo and
// /proc/self/cgroup (cgroup v1 and v2, the smallest quota from the process's
// cgroup up to the root of each mount); 0 when no quota is set.
int cgroup_cpu_limit(const std::string& mountinfo, const std::string& cgroups);
// Threads of the kernel pool and of FFTW (at least 1).
int host_thread_count();
// Threads of the fused executor at length n: the thread count when the setting or
// OMP_NUM_THREADS gave one, else as many as the length keeps busy, at most that.
int host_executor_threads(int n);
// Ends the kernel pool's threads until its next parallel work, which starts them again
// (tens of microseconds): after the pool's work that another team of threads follows on
// the same CPUs, where the pool's threads would otherwise poll for work for milliseconds
// and take those CPUs from it.
void host_pool_rest();
// The executor the setting names; VELTRIM_EXECUTOR (kernels, fused, fused4 or fused8)
// overrides it.
struct host_executor_choice {
    int kernel_path = -1;  // 1 the kernel path, 0 the fused executor, -1 the device's choice
    int lanes = 0;  // the fused executor's vector lanes, 4 or 8; 0 the widest the CPU runs
};
host_executor_choice host_executor();
// The device memory budget in bytes, fixed at the first call after configuration.
size_t host_memory_budget();
// 1 when plans are measured, 0 when estimated; VELTRIM_FFT_PLANNING overrides the setting.
int host_fft_measure();
