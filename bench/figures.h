#ifndef QUILDER_BENCH_FIGURES_H
#define QUILDER_BENCH_FIGURES_H

#include <algorithm>
#include <string>
#include <vector>

// What the benchmarks share to pick their clients and sum up their runs.

// The median of values; 0 when there are none.
inline double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// name is one of list's, names separated by commas (as --clients gives them); an empty list
// holds every name.
inline bool named_in(const std::string& name, const std::string& list) {
    if (list.empty()) return true;
    return ("," + list + ",").find("," + name + ",") != std::string::npos;
}

#endif
