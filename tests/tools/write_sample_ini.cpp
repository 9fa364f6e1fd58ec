// Writes the sample settings file, made from the program's table of settings
// keys, to the file named on the command line (examples/Veltrim.ini through the
// build target sample_ini).
#include <cstdio>

#include "run/run.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: write_sample_ini <file>\n");
        return 2;
    }
    FILE* f = std::fopen(argv[1], "w");
    if (!f) {
        std::perror(argv[1]);
        return 1;
    }
    const std::string text = sample_settings_text();
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    return std::fclose(f) == 0 && ok ? 0 : 1;
}
