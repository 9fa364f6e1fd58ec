// Device selection: bind the process to one device, read its property record,
// refuse devices without double precision and print the properties on request.
#include <cstdio>
#include <cstdlib>

#include "platform/platform.h"
#include "run/run.h"
#include "base/base.h"

// Read by NVIDIA's driver on hybrid-graphics systems to run the program on the
// discrete GPU; the program itself never reads it.
extern "C" {
__attribute__((visibility("default"))) int NvOptimusEnablementCuda = 1;
}

// Clock rates and overlap are read as attributes: newer runtimes no longer keep
// them in the property record.
static int device_attribute(cudaDeviceAttr attr, int device) {
    int value = 0;
    if (cudaDeviceGetAttribute(&value, attr, device) != cudaSuccess) value = 0;
    return value;
}

namespace {

void print_properties(const cudaDeviceProp& d, int device) {
    printf("------- DEVICE %d -------\n", device);
    printf("name                %s\n", d.name);
    printf("Compatibility       %d.%d\n", d.major, d.minor);
    printf("clockRate (MHz)     %d\n", device_attribute(cudaDevAttrClockRate, device) / 1000);
    printf("memClockRate (MHz)  %d\n", device_attribute(cudaDevAttrMemoryClockRate, device) / 1000);
    printf("totalGlobalMem      %zu\n", static_cast<size_t>(d.totalGlobalMem));
    printf("totalConstMem       %zu\n", static_cast<size_t>(d.totalConstMem));
    printf("l2CacheSize         %d\n", d.l2CacheSize);
    printf("sharedMemPerBlock   %zu\n", static_cast<size_t>(d.sharedMemPerBlock));
    printf("regsPerBlock        %d\n", d.regsPerBlock);
    printf("warpSize            %d\n", d.warpSize);
    printf("memPitch            %zu\n", static_cast<size_t>(d.memPitch));
    printf("maxThreadsPerBlock  %d\n", d.maxThreadsPerBlock);
    printf("maxThreadsPerMP     %d\n", d.maxThreadsPerMultiProcessor);
    printf("multiProcessorCount %d\n", d.multiProcessorCount);
    printf("maxThreadsDim[3]    %d,%d,%d\n", d.maxThreadsDim[0], d.maxThreadsDim[1], d.maxThreadsDim[2]);
    printf("maxGridSize[3]      %d,%d,%d\n", d.maxGridSize[0], d.maxGridSize[1], d.maxGridSize[2]);
    printf("textureAlignment    %zu\n", static_cast<size_t>(d.textureAlignment));
    printf("deviceOverlap       %d\n\n", device_attribute(cudaDevAttrGpuOverlap, device));
}

// What the program keeps of the property record.
device_record record_of(const cudaDeviceProp& d) {
    device_record r{};
    snprintf(r.name, sizeof r.name, "%s", d.name);
    r.major = d.major;
    r.minor = d.minor;
    r.max_grid_x = d.maxGridSize[0];
    return r;
}

}  // namespace

void print_device_info(int device) {
    cudaDeviceProp d{};
    cudaGetDeviceProperties(&d, device);
    print_properties(d, device);
}

device_record select_device(int device, bool print_info) {
    int count = 0;
    if (cudaGetDeviceCount(&count) != cudaSuccess) count = 0;
    // A negative number would pass a plain "below the count" test and reach the
    // runtime as an invalid device.
    if (device < 0 || device >= count) {
        printf("device_number >=  device_count ... exiting\n");
        printf("(This is probably a driver problem)\n\n");
        exit(2);
    }
    cudaSetDevice(device);
    cudaSetDeviceFlags(cudaDeviceScheduleBlockingSync);
    cudaDeviceProp properties{};
    cudaGetDeviceProperties(&properties, device);
    const device_record record = record_of(properties);
    if (record.major == 1 && record.minor < 3) {
        printf("A GPU with compute capability >= 1.3 is required for double precision arithmetic\n\n");
        exit(2);
    }
    if (print_info) print_properties(properties, device);
    return record;
}
