// The header reading under random headers: a fixed seed and a bounded
// count (bench/fuzz runs it for longer). A failing case prints its header,
// escaped, to be added to the tests of its own.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

#include "child.h"
#include "header_fuzz.h"

namespace {

std::string Escaped(const std::string& text)
{
    std::string out;
    for (unsigned char c : text) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\\' || c == '"') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char sz[8];
            std::snprintf(sz, sizeof sz, "\\x%02x", c);
            out += sz;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

} // namespace

TEST(GeneratorFuzz, RandomHeadersEndWithTheTruthAndLoseNoFile)
{
    TempDir root;
    CGeneratorFuzzer fuzzer(root.path());
    std::string strWhy;
    ASSERT_TRUE(fuzzer.Start(strWhy)) << strWhy;
    std::mt19937 rng(26);
    int nTaken = 0;
    for (int i = 0; i < 300; ++i) {
        const std::string header = RandomHeader(rng);
        bool bTaken = false;
        const std::string broken = fuzzer.Run(header, &bTaken);
        ASSERT_EQ(broken, "") << "header " << i << ": \"" << Escaped(header) << "\"";
        nTaken += bTaken;
    }
    // Both ends are reached: headers the generator takes and ones it refuses.
    EXPECT_GT(nTaken, 30);
    EXPECT_LT(nTaken, 270);
    std::printf("%d of 300 headers taken\n", nTaken);
}
