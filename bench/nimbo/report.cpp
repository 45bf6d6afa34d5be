// report.cpp: the results table in markdown, the chart's data and the text
// of the README's Performance section.
#include "report.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>

namespace bench {

// The decimals shrink as the value grows, which keeps the number of digits steady: with nDigits 3,
// 1.234 gives "1.23", 12.34 gives "12.3" and 123.4 gives "123". Below 1 the decimals are nDigits
// itself, so 0.5 gives "0.500". From 100 up there are no decimals, whatever nDigits is.
std::string FormatNumber(double d, int nDigits)
{
    char sz[64];
    const double a = std::fabs(d);
    const int nDecimals = a >= 100 ? 0 : a >= 10 ? nDigits - 2 : a >= 1 ? nDigits - 1 : nDigits;
    // A small nDigits can bring the decimals below 0 (1 digit for 12.3 gives -1). printf takes a
    // negative precision as none given and would print six decimals, hence the clamp.
    std::snprintf(sz, sizeof sz, "%.*f", nDecimals < 0 ? 0 : nDecimals, d);
    return sz;
}

std::string Times(double d)
{
    return FormatNumber(d) + "x";
}

// The unit is chosen by the absolute value, since callers also pass differences, which can be
// negative: -0.0123 gives "-12.3 ms", not a long count of nanoseconds.
std::string FormatTime(double dSeconds)
{
    const double a = std::fabs(dSeconds);
    if (a >= 1)
        return FormatNumber(dSeconds) + " s";
    if (a >= 1e-3)
        return FormatNumber(dSeconds * 1e3) + " ms";
    if (a >= 1e-6)
        return FormatNumber(dSeconds * 1e6) + " µs";
    return FormatNumber(dSeconds * 1e9) + " ns";
}

// The limit itself counts as met in both directions. A ratio that is not a number, as from a
// workload that gave no time, is a miss.
STATUS Judge(double dRatio, double dLimit, bool bAtMost)
{
    if (std::isnan(dRatio))
        return MISSED;
    return (bAtMost ? dRatio <= dLimit : dRatio >= dLimit) ? MET : MISSED;
}

// Keeps a copy for the table and prints the row at once as progress; the caller may change its ROW
// and add it again. The flush shows the line even when standard output is a pipe or a file.
void CReport::Add(const ROW& row)
{
    m_rows.push_back(row);
    std::printf("  %-44s %-14s %-36s %s\n", row.strWorkload.c_str(), row.strNimbo.c_str(),
                row.strOther.c_str(), row.strRatio.c_str());
    std::fflush(stdout);
}

// The order of the calls matters: Write gives the chart its columns and lines in the order in
// which peers and workloads first appear here. A speedup of NaN is allowed and marks a gap.
void CReport::Bar(const std::string& peer, const std::string& workload, double dSpeedup)
{
    m_bars.push_back({peer, workload, dSpeedup});
}

void CReport::Note(const std::string& text)
{
    m_notes.push_back(text);
}

namespace {

std::string Machine()
{
    std::ifstream in("/proc/cpuinfo");
    std::string line, model = "unknown CPU";
    while (std::getline(in, line))
        if (line.compare(0, 10, "model name") == 0) {
            // Skips the colon and the blank after it, so "model name : X" leaves "X". The first
            // processor's line stands for them all.
            model = line.substr(line.find(':') + 2);
            break;
        }
    utsname u;
    uname(&u);
    return model + ", " + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + " processors (nproc), " +
           u.sysname + " " + u.release + " " + u.machine;
}

std::string Today()
{
    char sz[64];
    const std::time_t t = std::time(nullptr);
    // gmtime, not localtime, because the format writes "UTC" as fixed text.
    std::strftime(sz, sizeof sz, "%Y-%m-%d %H:%M UTC", std::gmtime(&t));
    return sz;
}

const char* StatusText(STATUS n)
{
    return n == MET ? "met" : n == MISSED ? "**missed**" : "";
}

}  // namespace

// The cells go out as they are, so a row's text must not hold a '|' or a line break, which would
// break the markdown table.
std::string CReport::Table() const
{
    std::ostringstream out;
    out << "| Workload | Nimbo | Compared with | Ratio | Target | Status |\n"
        << "|---|---|---|---|---|---|\n";
    for (const ROW& r : m_rows)
        out << "| " << r.strWorkload << " | " << r.strNimbo << " | " << r.strOther << " | "
            << r.strRatio << " | " << r.strTarget << " | " << StatusText(r.nStatus) << " |\n";
    return out.str();
}

// Builds the table text once and uses it for both markdown files and for standard output, so the
// three agree. The directory must exist, as the streams do not create it; a file that cannot be
// opened makes the result false, which main turns into exit code 1.
bool CReport::Write(const std::string& dir) const
{
    const std::string machine = Machine(), today = Today();
    std::ostringstream table;
    table << "Machine: " << machine << ". Date: " << today << ".\n\n" << Table();
    if (!m_notes.empty()) {
        // The blank line ends the markdown table, so that the notes become a list and not further
        // rows.
        table << "\n";
        for (const std::string& n : m_notes)
            table << "- " << n << "\n";
    }

    std::ofstream md(dir + "/README-table.md");
    md << "# Nimbo benchmark results\n\n"
       << "Written by `./nimbo.sh bench` (the build target `bench`); every figure is a median of\n"
       << "repeated runs, every ratio measured in the same run.\n\n"
       << table.str();

    // chart.dat: one line per workload, one column per peer, in the order
    // the bars came; chart.gp reads the header for the titles.
    std::vector<std::string> peers, workloads;
    // The map only finds a value by peer and workload. It sorts its keys, so the two vectors
    // beside it keep the order of first appearance.
    std::map<std::pair<std::string, std::string>, double> speedups;
    for (const BAR& b : m_bars) {
        if (std::find(peers.begin(), peers.end(), b.strPeer) == peers.end())
            peers.push_back(b.strPeer);
        if (std::find(workloads.begin(), workloads.end(), b.strWorkload) == workloads.end())
            workloads.push_back(b.strWorkload);
        // A second bar for the same peer and workload replaces the first one's value.
        speedups[{b.strPeer, b.strWorkload}] = b.dSpeedup;
    }
    std::ofstream dat(dir + "/chart.dat");
    dat << "workload";
    for (const std::string& p : peers)
        dat << "\t\"" << p << "\"";
    dat << "\n";
    for (const std::string& w : workloads) {
        dat << "\"" << w << "\"";
        // Each line gets a field for each peer, so the columns stay aligned. With bars (A, w1, 2),
        // (B, w1, 3) and (A, w2, 4), the line of w2 holds "4.000" and then "NaN" for B.
        for (const std::string& p : peers) {
            auto it = speedups.find({p, w});
            dat << "\t" << (it == speedups.end() || std::isnan(it->second) ? std::string("NaN") : FormatNumber(it->second, 4));
        }
        dat << "\n";
    }

    std::ofstream section(dir + "/performance-section.md");
    section << "## Performance\n\n"
            << "A script is C++ that the kit builds at -O2 and the engine loads into the host. One command\n"
            << "runs every workload with Nimbo and with the engines a host might embed instead (Lua 5.4,\n"
            << "LuaJIT 2.1, libtcc, all from Debian's packages) and writes this table and the chart:\n\n"
            << "```sh\n./nimbo.sh bench\n```\n\n"
            << table.str() << "\n"
            << "![How many times faster a script runs under Nimbo than under each peer](bench/results/chart.png)\n";

    std::printf("\n%s", table.str().c_str());
    return md.good() && dat.good() && section.good();
}

}  // namespace bench
