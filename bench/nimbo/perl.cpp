// perl.cpp: the interpreter benchmark of bench/perl, run as part of the
// suite; its rows for a persistent Execute and for a fresh perl process per
// run give the ratio.
#include <sstream>

#include "bench.h"

namespace bench {

namespace {

// The microseconds per run of the line of bench_perl's table that starts
// with label ("<label> <count> <us per run> ..."), or 0.
double UsPerRun(const std::string& table, const std::string& label)
{
    std::istringstream in(table);
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, label.size(), label) == 0) {
            std::istringstream fields(line.substr(label.size()));
            double dCount = 0, dUs = 0;
            if (fields >> dCount >> dUs)
                return dUs;
        }
    return 0;
}

}  // namespace

void BenchPerl(const SETUP& setup, CReport& report)
{
    if (setup.strPerl.empty())
        return;
    int nExit;
    const std::string table = setup.bQuick ? RunCapture({setup.strPerl, "1000", "10"}, nExit)
                                           : RunCapture({setup.strPerl}, nExit);
    const double dExecute = UsPerRun(table, "KTPerl Execute"), dFresh = UsPerRun(table, "fresh perl process per run");
    ROW row;
    row.strWorkload = "Perl script, persistent KTPerl Execute";
    if (nExit != 0 || dExecute <= 0 || dFresh <= 0) {
        row.strNimbo = "did not run";
        report.Add(row);
        return;
    }
    row.strNimbo = FormatTime(dExecute * 1e-6);
    row.strOther = "a fresh perl process per run: " + FormatTime(dFresh * 1e-6);
    row.strRatio = FormatNumber(dFresh / dExecute) + "x faster";
    report.Add(row);
}

}  // namespace bench
