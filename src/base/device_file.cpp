// The stem of the per-device files.
#include <cctype>

#include "base/base.h"

std::string device_file_stem(const char* name) {
    std::string stem;
    for (const char* c = name; *c; ++c)
        if (!std::isspace(static_cast<unsigned char>(*c))) stem += *c;
    return stem;
}
