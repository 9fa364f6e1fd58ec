// The median and the range of a benchmark's rounds.
#pragma once

#include <algorithm>
#include <vector>

struct spread {
    double median, low, high;
};

inline spread spread_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v.front(), v.back()};
}
