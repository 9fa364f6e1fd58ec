// The FFT length table: the built-in lengths merged with the per-device fft file.
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "planner/planner.h"
#include "base/base.h"

int fft_lengths[k_fft_table_size];
int fft_count = 0;

const int default_fft_lengths[k_default_fft_count] = {
    2,     4,     14,    16,    18,    32,    36,    48,    50,    54,    64,    70,    72,
    80,    96,    100,   112,   128,   144,   160,   162,   192,   196,   200,   216,   224,
    256,   288,   320,   324,   336,   360,   384,   392,   400,   432,   448,   512,   540,
    560,   576,   640,   648,   672,   720,   800,   864,   1024,  1080,  1120,  1134,  1152,
    1280,  1296,  1344,  1350,  1400,  1440,  1458,  1512,  1568,  1600,  1728,  1792,  2048,
    2304,  2560,  2592,  2700,  2744,  2880,  2916,  3136,  3200,  3402,  3456,  4096,  4608,
    4800,  5120,  5184,  5600,  5760,  5832,  6048,  6144,  6272,  6400,  6912,  7168,  7200,
    8192,  8640,  8748,  9216,  9408,  9600,  10240, 10368, 10584, 11200, 11520, 11664, 12096,
    12288, 12544, 12800, 13824, 14336, 14400, 15552, 16384, 17496, 18432, 20480, 20736, 21168,
    21952, 23040, 23328, 24192, 24576, 25088, 25600, 26244, 27648, 28672, 28800, 32768, 34992,
    36288, 36864, 38880, 40960, 41472, 43200, 43904, 44800, 46656, 48384, 49152, 51200, 52488,
    55296, 57344, 57600, 58320, 61440, 65536,
};

namespace {

// The leading decimal integer of a line as atoi reads it, clamped to int.
int leading_int(const char* line) {
    long v = std::strtol(line, nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

// Appends to the table without ever overrunning it; warns once when full.
struct table_writer {
    const char* file_name;
    int count = 0;
    bool warned = false;

    void append(int length) {
        if (count < k_fft_table_size) {
            fft_lengths[count++] = length;
            return;
        }
        if (!warned) {
            std::fprintf(stderr,
                         "Warning: %s and the default lengths give more than %d fft lengths; "
                         "the longer ones are not used.\n",
                         file_name, k_fft_table_size);
            warned = true;
        }
    }
};

}  // namespace

int merge_fft_lengths(FILE* file, const char* file_name) {
    table_writer table{file_name};
    int next_default = 0;  // where the copy of the defaults below the file stopped
    int last = 0;
    bool any = false;
    char line[k_text_len];
    while (std::fgets(line, sizeof line, file)) {
        const int value = leading_int(line);
        // Header lines and column titles read as 0; a length is never negative.
        if (value <= 0) continue;
        if (!any) {
            while (next_default < k_default_fft_count && default_fft_lengths[next_default] < value)
                table.append(default_fft_lengths[next_default++]);
            any = true;
        }
        table.append(value);
        last = value;
    }
    // The defaults from the file's last length upwards; one equal to it stands twice.
    if (any)
        while (next_default < k_default_fft_count && default_fft_lengths[next_default] < last)
            ++next_default;
    for (int i = next_default; i < k_default_fft_count; ++i) table.append(default_fft_lengths[i]);
    fft_count = table.count;
    return fft_count;
}

int load_fft_lengths() {
    const std::string file_name = device_file_stem(config().device.name) + "_fft.txt";
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(file_name.c_str(), "r"), &std::fclose);
    if (!file) {
        std::printf("No %s file found. Using default fft lengths.\n", file_name.c_str());
        std::printf("For optimal fft selection, please run\n");
        std::printf("./Veltrim -cufftbench 1 8192 r\n");
        std::printf("for some small r, 0 < r < 6 e.g.\n");
        std::fflush(nullptr);
        for (int i = 0; i < k_default_fft_count; ++i) fft_lengths[i] = default_fft_lengths[i];
        fft_count = k_default_fft_count;
        return fft_count;
    }
    return merge_fft_lengths(file.get(), file_name.c_str());
}
