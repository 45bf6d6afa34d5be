// bench_fuzz: random natives headers through the generator for a given
// time, with the rules of tests/generator/header_fuzz.h; prints how many
// headers it ran, how many the generator took and refused, and every header
// that broke a rule (exit status 1 then).
//
//   bench_fuzz [seconds] [seed]     (defaults 600 and the current time)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>

#include "header_fuzz.h"

int main(int argc, char** argv)
{
    const long nSeconds = argc > 1 ? std::atol(argv[1]) : 600;
    const unsigned uSeed = argc > 2 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10))
                                    : static_cast<unsigned>(std::time(nullptr));
    const std::filesystem::path root =
        std::filesystem::temp_directory_path() / ("nimbo-bench-fuzz-" + std::to_string(uSeed));
    std::filesystem::remove_all(root);
    CGeneratorFuzzer fuzzer(root);
    std::string strWhy;
    if (!fuzzer.Start(strWhy)) {
        std::fprintf(stderr, "bench_fuzz: %s\n", strWhy.c_str());
        return 2;
    }
    std::mt19937 rng(uSeed);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(nSeconds);
    long nRuns = 0, nBroken = 0;
    while (std::chrono::steady_clock::now() < end) {
        const std::string header = RandomHeader(rng);
        const std::string broken = fuzzer.Run(header);
        ++nRuns;
        if (!broken.empty()) {
            ++nBroken;
            std::printf("broken (%s), header of %zu bytes:\n%s\n----\n", broken.c_str(), header.size(), header.c_str());
        }
    }
    std::printf("seed %u: %ld headers in %ld s, %ld broke a rule\n", uSeed, nRuns, nSeconds, nBroken);
    std::filesystem::current_path(std::filesystem::temp_directory_path());
    std::filesystem::remove_all(root);
    return nBroken == 0 ? 0 : 1;
}
