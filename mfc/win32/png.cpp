// A PNG file of 24-bit pixels: the zlib stream in stored (uncompressed)
// blocks, which every reader takes, so that the layer needs no library.
#include "afxpng.h"

#include <cstdint>
#include <cstdio>

namespace {

// Passing an earlier result as crc continues that checksum, because the inversion on entry undoes
// the one on return. Empty input gives crc back unchanged.
uint32_t Crc32(const unsigned char* p, size_t n, uint32_t crc = 0)
{
    crc = ~crc;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        // The mask is all ones when the low bit is set and zero otherwise, so the polynomial is
        // applied without a branch.
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Most significant byte first, as PNG and the zlib trailer need: 258 becomes 0, 0, 1, 2.
void Be32(std::vector<unsigned char>& out, uint32_t v)
{
    for (int s = 24; s >= 0; s -= 8)
        out.push_back(static_cast<unsigned char>(v >> s));
}

void Chunk(std::vector<unsigned char>& file, const char* pszType, const std::vector<unsigned char>& data)
{
    Be32(file, static_cast<uint32_t>(data.size()));
    // The checksum covers type and data but not the length, so the two are joined first; pszType
    // needs four characters.
    std::vector<unsigned char> body(pszType, pszType + 4);
    body.insert(body.end(), data.begin(), data.end());
    file.insert(file.end(), body.begin(), body.end());
    Be32(file, Crc32(body.data(), body.size()));
}

}  // namespace

bool AfxWritePng(const char* pszPath, int cx, int cy, const std::vector<COLORREF>& pixels)
{
    // Widened before multiplying, so a large image cannot overflow int.
    if (cx <= 0 || cy <= 0 || pixels.size() != static_cast<size_t>(cx) * static_cast<size_t>(cy))
        return false;
    // Rows of filter byte 0 and R, G, B; pixels are 0x00BBGGRR (COLORREF).
    std::vector<unsigned char> raw;
    raw.reserve(static_cast<size_t>(cy) * (1 + 3 * static_cast<size_t>(cx)));
    for (int y = 0; y < cy; ++y) {
        raw.push_back(0);
        for (int x = 0; x < cx; ++x) {
            const COLORREF c = pixels[static_cast<size_t>(y) * cx + x];
            raw.push_back(static_cast<unsigned char>(c));
            raw.push_back(static_cast<unsigned char>(c >> 8));
            raw.push_back(static_cast<unsigned char>(c >> 16));
        }
    }
    std::vector<unsigned char> z = {0x78, 0x01};
    uint32_t a = 1, b = 0;  // Adler-32
    for (size_t pos = 0; pos < raw.size() || raw.empty();) {
        // A stored block's length has 16 bits: 70000 bytes become blocks of 65535 and 4465, and
        // only the second is marked last.
        const size_t n = raw.size() - pos < 65535 ? raw.size() - pos : 65535;
        z.push_back(pos + n == raw.size() ? 1 : 0);
        z.push_back(static_cast<unsigned char>(n));
        z.push_back(static_cast<unsigned char>(n >> 8));
        // The length's complement must follow it, low byte first, unlike the Be32 fields.
        z.push_back(static_cast<unsigned char>(~n));
        z.push_back(static_cast<unsigned char>(~n >> 8));
        for (size_t i = pos; i < pos + n; ++i) {
            z.push_back(raw[i]);
            // Sums the raw bytes only, not the block headers; both halves stay below 65521, so
            // they pack into 32 bits.
            a = (a + raw[i]) % 65521;
            b = (b + a) % 65521;
        }
        pos += n;
        if (pos == raw.size())
            break;
    }
    Be32(z, (b << 16) | a);

    std::vector<unsigned char> file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<unsigned char> ihdr;
    Be32(ihdr, static_cast<uint32_t>(cx));
    Be32(ihdr, static_cast<uint32_t>(cy));
    ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});  // 8 bits, RGB
    Chunk(file, "IHDR", ihdr);
    Chunk(file, "IDAT", z);
    Chunk(file, "IEND", {});
    FILE* pFile = std::fopen(pszPath, "wb");
    if (pFile == nullptr)
        return false;
    const bool bWritten = std::fwrite(file.data(), 1, file.size(), pFile) == file.size();
    // fclose comes first so that the file is closed even after a short write; it also reports a
    // failed final flush.
    return std::fclose(pFile) == 0 && bWritten;
}
