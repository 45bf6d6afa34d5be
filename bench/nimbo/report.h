// report.h: the rows of the results table, the chart's bars, and the files
// they go to.
#ifndef NIMBO_BENCH_REPORT_H
#define NIMBO_BENCH_REPORT_H

#include <string>
#include <vector>

namespace bench {

enum STATUS { NO_TARGET, MET, MISSED };

struct ROW
{
    std::string strWorkload;   // what was run
    std::string strNimbo;      // Nimbo's figure, with its unit
    std::string strOther;      // what it is compared with, and its figure
    std::string strRatio;      // the ratio, as it reads ("1.01x the time")
    std::string strTarget;     // the target, or ""
    STATUS nStatus = NO_TARGET;
};

// One bar of the chart: how many times faster Nimbo is than a peer.
struct BAR
{
    std::string strPeer;
    std::string strWorkload;
    double dSpeedup;
};

class CReport
{
public:
    void Add(const ROW& row);
    void Bar(const std::string& peer, const std::string& workload, double dSpeedup);
    void Note(const std::string& text);  // a line under the table

    // Writes README-table.md, chart.dat (for chart.gp) and
    // performance-section.md into dir, and the table to standard output.
    bool Write(const std::string& dir) const;

private:
    std::string Table() const;
    std::vector<ROW> m_rows;
    std::vector<BAR> m_bars;
    std::vector<std::string> m_notes;
};

// "12.3 ms", "4.56 ns", "1.23 s": a time with three significant digits.
std::string FormatTime(double dSeconds);
std::string FormatNumber(double d, int nDigits = 3);
// "1.23x": a ratio.
std::string Times(double d);
// Status of a ratio: at most dLimit (bAtMost) or at least dLimit.
STATUS Judge(double dRatio, double dLimit, bool bAtMost);

}  // namespace bench

#endif
