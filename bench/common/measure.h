// measure.h: how every benchmark takes its figures. A workload runs again
// and again until its times settle, and the median is the figure; two or
// more workloads that are compared run in alternation, round by round, so
// that a change in the machine's load touches them alike, and their ratio
// is the median of the rounds' ratios.
#ifndef NIMBO_BENCH_MEASURE_H
#define NIMBO_BENCH_MEASURE_H

#include <time.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

namespace bench {

inline double Now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

inline double Median(std::vector<double> v)
{
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Median absolute deviation relative to the median: the spread of a sample.
inline double Spread(const std::vector<double>& v)
{
    const double m = Median(v);
    std::vector<double> d;
    for (double x : v)
        d.push_back(std::fabs(x - m));
    return m > 0 ? Median(d) / m : 0;
}

struct LIMITS
{
    int nMinRuns = 7;          // always this many rounds
    int nMaxRuns = 60;         // never more
    double dMaxSeconds = 20;   // nor longer, once nMinRuns are done
    double dStable = 0.01;     // settled: every spread at most this
};

struct RESULT
{
    double dSeconds = NAN;     // median time of one run
    double dSpread = 0;        // its relative spread
    double dRatio = 1;         // median of the rounds' time / the first workload's time
    int nRuns = 0;
    std::vector<double> times; // of every round
};

// The median of the rounds' ratios a's time / b's time.
inline double RoundRatio(const RESULT& a, const RESULT& b)
{
    std::vector<double> ratios;
    for (size_t i = 0; i < a.times.size() && i < b.times.size(); i++)
        ratios.push_back(a.times[i] / b.times[i]);
    return Median(ratios);
}

// Runs the workloads in rounds, each once per round in the given order,
// until every spread has settled or a limit is reached. A workload returns
// its own time for one run (so that it can leave its set-up out).
inline std::vector<RESULT> MeasureTogether(const std::vector<std::function<double()>>& work,
                                           const LIMITS& limits = LIMITS())
{
    const size_t n = work.size();
    std::vector<std::vector<double>> times(n), ratios(n);
    for (auto& f : work)
        f();  // warm the caches and the branch predictors
    const double dStart = Now();
    for (int round = 0; round < limits.nMaxRuns; round++) {
        for (size_t i = 0; i < n; i++)
            times[i].push_back(work[i]());
        for (size_t i = 0; i < n; i++)
            ratios[i].push_back(times[i].back() / times[0].back());
        if (round + 1 < limits.nMinRuns)
            continue;
        bool bSettled = true;
        for (size_t i = 0; i < n; i++)
            bSettled = bSettled && Spread(times[i]) <= limits.dStable;
        if (bSettled || Now() - dStart > limits.dMaxSeconds)
            break;
    }
    std::vector<RESULT> results(n);
    for (size_t i = 0; i < n; i++) {
        results[i].dSeconds = Median(times[i]);
        results[i].dSpread = Spread(times[i]);
        results[i].dRatio = Median(ratios[i]);
        results[i].nRuns = static_cast<int>(times[i].size());
        results[i].times = times[i];
    }
    return results;
}

inline RESULT Measure(const std::function<double()>& work, const LIMITS& limits = LIMITS())
{
    return MeasureTogether({work}, limits)[0];
}

// Times one call of f.
template <class F>
double Time(F&& f)
{
    const double t = Now();
    f();
    return Now() - t;
}

}  // namespace bench

#endif
