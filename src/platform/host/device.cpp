// The host device's identity and selection: one device, index 0, whose property
// record describes this machine's CPU.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/host/host_config.h"
#include "platform/host/runtime.h"

namespace {

// The value of the first "key : value" line of /proc/cpuinfo, or "".
std::string cpuinfo_value(const char* key) {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    const size_t key_len = std::strlen(key);
    while (std::getline(in, line)) {
        if (line.compare(0, key_len, key) != 0) continue;
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        // The key must be followed only by blanks up to the colon.
        bool exact = true;
        for (size_t i = key_len; i < colon; ++i)
            if (!std::isspace(static_cast<unsigned char>(line[i]))) exact = false;
        if (!exact) continue;
        size_t b = colon + 1;
        while (b < line.size() && std::isspace(static_cast<unsigned char>(line[b]))) ++b;
        size_t e = line.size();
        while (e > b && std::isspace(static_cast<unsigned char>(line[e - 1]))) --e;
        return line.substr(b, e - b);
    }
    return "";
}

// Size in bytes of the level-2 cache of cpu0 from sysfs ("512K"), 0 if unknown.
int l2_cache_bytes() {
    for (int i = 0; i < 8; ++i) {
        const std::string dir = "/sys/devices/system/cpu/cpu0/cache/index" + std::to_string(i) + "/";
        std::ifstream level(dir + "level");
        int lv = 0;
        if (!(level >> lv)) break;
        if (lv != 2) continue;
        std::ifstream size(dir + "size");
        long v = 0;
        std::string unit;
        if (!(size >> v)) return 0;
        size >> unit;
        if (!unit.empty() && (unit[0] == 'K' || unit[0] == 'k')) v *= 1024;
        if (!unit.empty() && unit[0] == 'M') v *= 1024 * 1024;
        return static_cast<int>(v);
    }
    return 0;
}

int g_current_device = 0;

}  // namespace

cudaError_t cudaGetDeviceCount(int* count) {
    if (!count) return cudaErrorInvalidValue;
    *count = 1;
    return cudaSuccess;
}

cudaError_t cudaSetDevice(int device) {
    if (device != 0) return cudaErrorInvalidDevice;
    g_current_device = device;
    return cudaSuccess;
}

cudaError_t cudaSetDeviceFlags(unsigned flags) {
    // Every wait on the host device blocks the calling thread; any flag is fine.
    (void)flags;
    return cudaSuccess;
}

cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device) {
    if (!prop) return cudaErrorInvalidValue;
    if (device != 0) return cudaErrorInvalidDevice;
    std::memset(prop, 0, sizeof *prop);

    std::string name = cpuinfo_value("model name");
    if (name.empty()) name = "Host CPU";
    std::snprintf(prop->name, sizeof prop->name, "%s", name.c_str());

    const double mhz = std::atof(cpuinfo_value("cpu MHz").c_str());
    prop->clockRate = static_cast<int>(mhz * 1000.0);
    prop->memoryClockRate = 0;  // not known to the OS
    prop->totalGlobalMem = host_memory_budget();
    prop->totalConstMem = 65536;
    prop->sharedMemPerBlock = 48 * 1024;
    prop->regsPerBlock = 65536;
    prop->warpSize = 1;
    prop->memPitch = 2147483647;
    prop->maxThreadsPerBlock = 1024;
    prop->maxThreadsDim[0] = 1024;
    prop->maxThreadsDim[1] = 1024;
    prop->maxThreadsDim[2] = 64;
    prop->maxGridSize[0] = 2147483647;
    prop->maxGridSize[1] = 65535;
    prop->maxGridSize[2] = 65535;
    // Not a CUDA device: capability 0.0, which the double-precision check lets pass.
    prop->major = 0;
    prop->minor = 0;
    prop->textureAlignment = 64;
    prop->deviceOverlap = 0;  // copies and kernels run one after the other
    prop->multiProcessorCount = host_thread_count();
    prop->l2CacheSize = l2_cache_bytes();
    prop->maxThreadsPerMultiProcessor = 1024;
    return cudaSuccess;
}

cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device) {
    if (!value) return cudaErrorInvalidValue;
    cudaDeviceProp prop;
    const cudaError_t err = cudaGetDeviceProperties(&prop, device);
    if (err != cudaSuccess) return err;
    switch (attr) {
        case cudaDevAttrClockRate: *value = prop.clockRate; return cudaSuccess;
        case cudaDevAttrGpuOverlap: *value = prop.deviceOverlap; return cudaSuccess;
        case cudaDevAttrMemoryClockRate: *value = prop.memoryClockRate; return cudaSuccess;
    }
    return cudaErrorInvalidValue;
}

cudaError_t cudaDeviceSynchronize() {
    // Kernels and transforms run to completion on the calling thread's pool
    // before their launch returns, so there is never outstanding work.
    return cudaSuccess;
}

cudaError_t cudaGetLastError() { return cudaSuccess; }

const char* cudaGetErrorString(cudaError_t error) {
    switch (error) {
        case cudaSuccess: return "no error";
        case cudaErrorInvalidValue: return "invalid argument";
        case cudaErrorMemoryAllocation: return "out of memory";
        case cudaErrorInitializationError: return "initialization error";
        case cudaErrorInvalidDevice: return "invalid device ordinal";
        case cudaErrorInvalidResourceHandle: return "invalid resource handle";
        case cudaErrorNotReady: return "device not ready";
    }
    return "unrecognized error code";
}
