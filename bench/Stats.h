// Figures the benchmarks print: quantiles of their samples and the machine's load average.
#pragma once

#include <algorithm>
#include <cstddef>
#include <fstream>
#include <string>
#include <vector>

// The p-quantile of the samples (p from 0 to 1, 0.5 the median), the nearest rank below.
inline double Percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// The load averages over 1, 5 and 15 minutes as the system gives them ("0.31 0.52 0.60").
inline std::string LoadAverage()
{
    std::ifstream f("/proc/loadavg");
    std::string s1, s5, s15;
    f >> s1 >> s5 >> s15;
    return s1 + " " + s5 + " " + s15;
}
