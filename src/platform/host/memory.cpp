// Device memory of the host device: page-aligned host allocations counted
// against a budget, so that a program sizing its buffers from cudaMemGetInfo
// sees a device of that size and an allocation beyond it fails as on a GPU.
#include <omp.h>
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "platform/host/host_config.h"
#include "platform/host/runtime.h"

namespace {

constexpr size_t k_alignment = 4096;
// Allocations of at least a huge page are aligned to one and asked to be backed by
// huge pages where the system allows: a residue's column pass touches every row,
// and with 4 KB pages each row is a page of its own and a miss of the TLB.
constexpr size_t k_huge_page = size_t{2} << 20;

// Writes one byte of every small page of a large allocation, the pages shared out
// among the host's threads. The first write to a page is the system's page fault,
// which clears the page (and on a virtual machine may first have the hypervisor back
// it): over the gigabytes of a polynomial stage 2's slots that took several seconds
// on the one thread that happened to write them first. A GPU's memory is ready when
// allocated, so is this.
void touch_pages(void* p, size_t bytes) {
    auto* c = static_cast<volatile char*>(p);
    const long pages = static_cast<long>((bytes + k_alignment - 1) / k_alignment);
#pragma omp parallel for schedule(static)
    for (long i = 0; i < pages; ++i) c[static_cast<size_t>(i) * k_alignment] = 0;
}

struct allocation_table {
    std::mutex lock;
    std::unordered_map<void*, size_t> sizes;
    size_t used = 0;
};

allocation_table& table() {
    static allocation_table t;
    return t;
}

}  // namespace

cudaError_t cudaMemGetInfo(size_t* free_bytes, size_t* total_bytes) {
    if (!free_bytes || !total_bytes) return cudaErrorInvalidValue;
    const size_t budget = host_memory_budget();
    allocation_table& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    *total_bytes = budget;
    *free_bytes = t.used < budget ? budget - t.used : 0;
    return cudaSuccess;
}

cudaError_t cudaMalloc(void** ptr, size_t bytes) {
    if (!ptr) return cudaErrorInvalidValue;
    *ptr = nullptr;
    if (bytes == 0) return cudaSuccess;
    const size_t budget = host_memory_budget();
    allocation_table& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    if (bytes > budget || t.used > budget - bytes) return cudaErrorMemoryAllocation;
    void* p = nullptr;
    const bool huge = bytes >= k_huge_page;
    if (posix_memalign(&p, huge ? k_huge_page : k_alignment, bytes) != 0 || !p) return cudaErrorMemoryAllocation;
    if (huge) {
        madvise(p, bytes, MADV_HUGEPAGE);  // advice only: without huge pages nothing changes
        touch_pages(p, bytes);
    }
    t.sizes.emplace(p, bytes);
    t.used += bytes;
    *ptr = p;
    return cudaSuccess;
}

cudaError_t cudaFree(void* ptr) {
    if (!ptr) return cudaSuccess;
    allocation_table& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.sizes.find(ptr);
    // A pointer this device did not hand out (or already freed) is refused
    // rather than passed to free().
    if (it == t.sizes.end()) return cudaErrorInvalidValue;
    t.used -= it->second;
    t.sizes.erase(it);
    std::free(ptr);
    return cudaSuccess;
}

cudaError_t cudaMemset(void* ptr, int value, size_t bytes) {
    if (bytes == 0) return cudaSuccess;
    if (!ptr) return cudaErrorInvalidValue;
    std::memset(ptr, value, bytes);
    return cudaSuccess;
}

cudaError_t cudaMemcpy(void* dst, const void* src, size_t bytes, cudaMemcpyKind kind) {
    if (kind < cudaMemcpyHostToHost || kind > cudaMemcpyDeviceToDevice) return cudaErrorInvalidValue;
    if (bytes == 0) return cudaSuccess;
    if (!dst || !src) return cudaErrorInvalidValue;
    std::memmove(dst, src, bytes);
    return cudaSuccess;
}
