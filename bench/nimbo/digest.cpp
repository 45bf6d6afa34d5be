// digest.cpp: CMD5 against OpenSSL's MD5 on 1 MiB and 64 MiB in memory, and
// the source key of files of those sizes against OpenSSL's MD5 of the same
// files read the same way. Both are fed in the source key's 16384-byte
// blocks.
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>

#include "MD5.h"
#include "SourceKey.h"
#include "bench.h"

namespace bench {

namespace {

// Both sizes are whole multiples of it: 1 MiB makes 64 blocks and 64 MiB makes 4096.
const int BLOCK = 16384;

void Cmd5(const std::vector<unsigned char>& data, unsigned char* digest)
{
    CMD5 md5;
    // The min shortens the last block when the size is no multiple of BLOCK. Empty data adds
    // nothing and yields the digest of an empty message.
    for (size_t at = 0; at < data.size(); at += BLOCK)
        md5.AddData(data.data() + at, static_cast<int>(std::min<size_t>(BLOCK, data.size() - at)));
    md5.FinalDigest(digest);
}

void OpensslMd5(const std::vector<unsigned char>& data, unsigned char* digest)
{
    // The context is created and freed inside the timed call, so its cost is part of OpenSSL's
    // figure. digest needs room for MD5's 16 bytes.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
    for (size_t at = 0; at < data.size(); at += BLOCK)
        EVP_DigestUpdate(ctx, data.data() + at, std::min<size_t>(BLOCK, data.size() - at));
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx, digest, &n);
    EVP_MD_CTX_free(ctx);
}

// OpenSSL's MD5 of a file, read as ComputeSourceKey reads it.
bool OpensslFileMd5(const char* path, unsigned char* digest)
{
    std::FILE* f = std::fopen(path, "rb");
    // Returns before the context exists, so there is nothing to free.
    if (!f)
        return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
    unsigned char buf[BLOCK];
    size_t n;
    while ((n = std::fread(buf, 1, BLOCK, f)) > 0)
        EVP_DigestUpdate(ctx, buf, n);
    std::fclose(f);
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, digest, &len);
    EVP_MD_CTX_free(ctx);
    return true;
}

std::string Throughput(double dBytes, double dSeconds)
{
    // Dividing by 1 << 20 turns bytes into MiB: 64 MiB in 0.1 s gives 640 MiB/s.
    return FormatNumber(dBytes / dSeconds / (1 << 20)) + " MiB/s";
}

}  // namespace

void BenchDigest(const SETUP& setup, CReport& report)
{
    // The fixed seed gives the same bytes on every run of the driver. Both sizes draw from this
    // one generator, so the larger buffer continues the sequence.
    std::mt19937 random(8);
    for (int nMiB : {1, 64}) {
        std::vector<unsigned char> data(static_cast<size_t>(nMiB) << 20);
        for (unsigned char& b : data)
            b = static_cast<unsigned char>(random());
        const double dBytes = static_cast<double>(data.size());
        const std::string size = std::to_string(nMiB) + " MiB";

        unsigned char ours[16], theirs[16];
        // OpenSSL goes first and so is the base of dRatio. With equal bytes the inverse is the
        // throughput ratio: CMD5 taking 1.25 times as long gives 0.8x, short of the 0.9 asked for.
        const std::vector<RESULT> r = MeasureTogether(
            {[&] { return Time([&] { OpensslMd5(data, theirs); }); },
             [&] { return Time([&] { Cmd5(data, ours); }); }},
            Limits(setup, 11, 15));
        // Compared before the file runs below, which write to theirs again.
        const bool bSame = std::memcmp(ours, theirs, 16) == 0;
        ROW row;
        row.strWorkload = "CMD5, " + size;
        row.strNimbo = Throughput(dBytes, r[1].dSeconds);
        row.strOther = "OpenSSL MD5: " + Throughput(dBytes, r[0].dSeconds);
        row.strRatio = bSame ? FormatNumber(1 / r[1].dRatio) + "x the throughput" : "wrong digest";
        row.strTarget = ">= 0.9x";
        row.nStatus = bSame ? Judge(1 / r[1].dRatio, 0.9, false) : MISSED;
        report.Add(row);

        // The same bytes in a file: the source key (MD5 and four DES crypts)
        // against OpenSSL's MD5 of the file.
        const std::string path = "digest-" + size.substr(0, size.find(' ')) + ".cpp";
        std::FILE* f = std::fopen(path.c_str(), "wb");
        const bool bWritten = f && std::fwrite(data.data(), 1, data.size(), f) == data.size();
        // Closing flushes the buffered tail, so both readers find the whole file.
        if (f)
            std::fclose(f);
        char szKey[45] = "";
        // Starts from the write's success, and each run can only turn it false. The call stands
        // left of && below, so the work is still done and timed after a failure.
        bool bKey = bWritten;
        const std::vector<RESULT> k = MeasureTogether(
            {[&] { return Time([&] { bKey = OpensslFileMd5(path.c_str(), theirs) && bKey; }); },
             [&] { return Time([&] { bKey = ComputeSourceKey(path.c_str(), szKey) && bKey; }); }},
            Limits(setup, 11, 15));
        // Both workloads open the file anew in each round, so it has to stay until the measurement
        // is over.
        std::remove(path.c_str());
        row.strWorkload = "source key of a " + size + " file";
        row.strNimbo = bKey ? FormatTime(k[1].dSeconds) + ", " + Throughput(dBytes, k[1].dSeconds) : "failed";
        row.strOther = "OpenSSL MD5 of the file: " + Throughput(dBytes, k[0].dSeconds);
        row.strRatio = FormatNumber(1 / k[1].dRatio) + "x the throughput";
        row.strTarget = "";
        // The row still carries the verdict on CMD5, which must not pass to the source key.
        row.nStatus = NO_TARGET;
        report.Add(row);
    }
}

}  // namespace bench
