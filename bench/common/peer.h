// peer.h: what every peer program shares. A peer sets up one workload,
// named on its command line, and then runs it once for every line that the
// driver writes to its standard input, answering each with one line:
// "<seconds> <result>". So the driver can run it in alternation with
// Nimbo's runs, round by round.
//
//   <peer> fib N | loop N | loop_ffi N | warm
#ifndef NIMBO_BENCH_PEER_H
#define NIMBO_BENCH_PEER_H

#include <cstdio>
#include <functional>

#include "measure.h"
#include "started.h"

namespace bench {

// Serves runs of once, which returns the time of one run and stores its
// result, until the driver closes the pipe.
inline int Serve(const std::function<double(long long&)>& once)
{
    char line[64];
    while (std::fgets(line, sizeof line, stdin)) {
        long long result = 0;
        const double t = once(result);
        std::printf("%.9g %lld\n", t, result);
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace bench

#endif
