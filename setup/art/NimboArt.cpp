// NimboArt: draws the setup tool's pictures at build time, so that no image
// file is kept in the tree: the product logo (bitmap 129, a BMP) and the
// program icon (icon 128, a PNG with transparency).
//
//   NimboArt logo <file.bmp> [width height]   default 220 x 70 pixels
//                                             (<file.png>: the same as PNG)
//   NimboArt icon <file.png> [size]           default 32 pixels
//
// Everything is drawn on a canvas four times the size and averaged down,
// which smooths the edges of the cloud and the letters. Plain C++: the
// files are written byte by byte (BMP, and PNG with stored deflate blocks).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const int SS = 4; // supersampling factor

struct RGBA
{
    float r = 0, g = 0, b = 0, a = 0;
};

RGBA Rgb(int r, int g, int b, float a = 1.0f)
{
    return RGBA{r / 255.0f, g / 255.0f, b / 255.0f, a};
}

RGBA Mix(const RGBA& p, const RGBA& q, float t)
{
    return RGBA{p.r + (q.r - p.r) * t, p.g + (q.g - p.g) * t, p.b + (q.b - p.b) * t, p.a + (q.a - p.a) * t};
}

// A canvas in supersampled pixels; colours are straight (not premultiplied).
class Canvas
{
public:
    Canvas(int w, int h) : m_w(w * SS), m_h(h * SS), m_px(static_cast<size_t>(m_w) * m_h) {}

    int Width() const { return m_w; }
    int Height() const { return m_h; }

    // Source-over blending of one supersampled pixel.
    void Blend(int x, int y, const RGBA& c)
    {
        if (x < 0 || y < 0 || x >= m_w || y >= m_h || c.a <= 0)
            return;
        RGBA& d = m_px[static_cast<size_t>(y) * m_w + x];
        const float a = c.a + d.a * (1 - c.a);
        if (a <= 0)
            return;
        d.r = (c.r * c.a + d.r * d.a * (1 - c.a)) / a;
        d.g = (c.g * c.a + d.g * d.a * (1 - c.a)) / a;
        d.b = (c.b * c.a + d.b * d.a * (1 - c.a)) / a;
        d.a = a;
    }

    // Fills every pixel for which fn(x, y) in output-pixel units gives a
    // colour with some opacity.
    template <class F> void Paint(F fn)
    {
        for (int y = 0; y < m_h; ++y)
            for (int x = 0; x < m_w; ++x)
                Blend(x, y, fn((x + 0.5f) / SS, (y + 0.5f) / SS));
    }

    // The canvas averaged down to output pixels, 8 bits per channel, RGBA.
    std::vector<uint8_t> Resolve() const
    {
        const int w = m_w / SS, h = m_h / SS;
        std::vector<uint8_t> out(static_cast<size_t>(w) * h * 4);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                float r = 0, g = 0, b = 0, a = 0;
                for (int j = 0; j < SS; ++j)
                    for (int i = 0; i < SS; ++i) {
                        const RGBA& p = m_px[static_cast<size_t>(y * SS + j) * m_w + x * SS + i];
                        r += p.r * p.a;
                        g += p.g * p.a;
                        b += p.b * p.a;
                        a += p.a;
                    }
                uint8_t* o = &out[(static_cast<size_t>(y) * w + x) * 4];
                auto byte = [](float v) { return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255)); };
                o[0] = byte(a > 0 ? r / a : 0);
                o[1] = byte(a > 0 ? g / a : 0);
                o[2] = byte(a > 0 ? b / a : 0);
                o[3] = byte(a / (SS * SS));
            }
        return out;
    }

private:
    int m_w, m_h;
    std::vector<RGBA> m_px;
};

// The cloud: overlapping discs over a flat-bottomed base, centred at (cx, cy)
// with the width w. Gives the distance inside (positive) in output pixels.
float CloudDepth(float x, float y, float cx, float cy, float w)
{
    struct Disc
    {
        float dx, dy, r;
    };
    static const Disc discs[] = {{-0.30f, 0.06f, 0.20f}, {-0.08f, -0.10f, 0.27f}, {0.20f, -0.02f, 0.22f},
                                 {0.33f, 0.10f, 0.15f}};
    float best = -1e9f;
    for (const Disc& d : discs) {
        const float px = cx + d.dx * w, py = cy + d.dy * w, r = d.r * w;
        best = std::max(best, r - std::hypot(x - px, y - py));
    }
    // The base: a rounded bar that closes the bottom.
    const float left = cx - 0.42f * w, right = cx + 0.46f * w, top = cy + 0.02f * w, bottom = cy + 0.25f * w;
    const float rr = 0.11f * w;
    const float qx = std::max({left + rr - x, x - (right - rr), 0.0f});
    const float qy = std::max({top + rr - y, y - (bottom - rr), 0.0f});
    const float base = rr - std::hypot(qx, qy);
    return std::max(best, base);
}

void DrawCloud(Canvas& canvas, float cx, float cy, float w, float outline)
{
    const RGBA edge = Rgb(38, 84, 150), light = Rgb(255, 255, 255), shade = Rgb(196, 218, 244);
    canvas.Paint([&](float x, float y) {
        const float d = CloudDepth(x, y, cx, cy, w);
        if (d < -outline)
            return RGBA{};
        if (d < 0)
            return edge;
        // Lit from above: lighter at the top, a blue shade towards the base.
        const float t = std::clamp((y - (cy - 0.35f * w)) / (0.6f * w), 0.0f, 1.0f);
        return Mix(light, shade, t * t);
    });
}

// Capitals of a 5 x 7 pixel font, enough for the product's words.
const char* Glyph(char c)
{
    switch (c) {
    case 'N': return "10001" "11001" "10101" "10011" "10001" "10001" "10001";
    case 'I': return "11111" "00100" "00100" "00100" "00100" "00100" "11111";
    case 'M': return "10001" "11011" "10101" "10101" "10001" "10001" "10001";
    case 'B': return "11110" "10001" "10001" "11110" "10001" "10001" "11110";
    case 'O': return "01110" "10001" "10001" "10001" "10001" "10001" "01110";
    case 'S': return "01111" "10000" "10000" "01110" "00001" "00001" "11110";
    case 'E': return "11111" "10000" "10000" "11110" "10000" "10000" "11111";
    case 'T': return "11111" "00100" "00100" "00100" "00100" "00100" "00100";
    case 'U': return "10001" "10001" "10001" "10001" "10001" "10001" "01110";
    case 'P': return "11110" "10001" "10001" "11110" "10000" "10000" "10000";
    default: return "00000" "00000" "00000" "00000" "00000" "00000" "00000";
    }
}

// Draws text in the block font with its top left at (x, y); each font pixel
// is a rounded square of cell output pixels. The width drawn.
float DrawText(Canvas& canvas, const std::string& text, float x, float y, float cell, const RGBA& top,
               const RGBA& bottom)
{
    const float gap = cell; // one font pixel between letters
    const float round = cell * 0.3f;
    canvas.Paint([&](float px, float py) {
        const float ly = (py - y) / cell;
        if (ly < 0 || ly >= 7)
            return RGBA{};
        const float lx = (px - x) / (5 * cell + gap);
        if (lx < 0 || lx >= static_cast<float>(text.size()))
            return RGBA{};
        const size_t n = static_cast<size_t>(lx);
        const float gx = (px - x - n * (5 * cell + gap)) / cell;
        if (gx >= 5)
            return RGBA{};
        const int col = static_cast<int>(gx), row = static_cast<int>(ly);
        if (Glyph(text[n])[row * 5 + col] != '1')
            return RGBA{};
        // Soften the outer corners of each font pixel a little.
        const float fx = (gx - col) * cell, fy = (ly - row) * cell;
        const float qx = std::max({round - fx, fx - (cell - round), 0.0f});
        const float qy = std::max({round - fy, fy - (cell - round), 0.0f});
        if (std::hypot(qx, qy) > round * 1.6f)
            return RGBA{};
        return Mix(top, bottom, ly / 7);
    });
    return text.size() * (5 * cell + gap) - gap;
}

std::vector<uint8_t> DrawLogo(int w, int h)
{
    Canvas canvas(w, h);
    const RGBA skyTop = Rgb(250, 252, 255), skyBottom = Rgb(214, 232, 252);
    canvas.Paint([&](float, float y) { return Mix(skyTop, skyBottom, y / h); });
    // The cloud on the left, the name centred in the room to its right.
    const float cloudW = h * 0.95f, cloudX = h * 0.53f;
    DrawCloud(canvas, cloudX, h * 0.50f, cloudW, h / 35.0f);
    const float cell = h / 16.5f, small = cell * 0.5f;
    const float nimboW = 5 * (5 * cell + cell) - cell, setupW = 5 * (5 * small + small) - small;
    const float roomX = cloudX + cloudW * 0.5f;
    const float textX = roomX + (w - roomX - nimboW) / 2;
    const float textY = (h - (7 + 2.2f + 7 * 0.5f) * cell) / 2;
    DrawText(canvas, "NIMBO", textX, textY, cell, Rgb(40, 96, 178), Rgb(18, 52, 112));
    DrawText(canvas, "SETUP", textX + (nimboW - setupW) / 2, textY + 9.2f * cell, small, Rgb(70, 90, 120),
             Rgb(70, 90, 120));
    return canvas.Resolve();
}

std::vector<uint8_t> DrawIcon(int size)
{
    Canvas canvas(size, size);
    const float s = static_cast<float>(size);
    const RGBA top = Rgb(84, 150, 232), bottom = Rgb(26, 78, 160);
    // A rounded square of sky with the cloud in front.
    canvas.Paint([&](float x, float y) {
        const float r = s * 0.22f, m = s * 0.03f;
        const float qx = std::max({m + r - x, x - (s - m - r), 0.0f});
        const float qy = std::max({m + r - y, y - (s - m - r), 0.0f});
        if (std::hypot(qx, qy) > r)
            return RGBA{};
        return Mix(top, bottom, y / s);
    });
    DrawCloud(canvas, s * 0.47f, s * 0.52f, s * 0.78f, s / 40.0f);
    return canvas.Resolve();
}

void Put16(std::vector<uint8_t>& v, uint32_t x)
{
    v.push_back(x & 0xff);
    v.push_back((x >> 8) & 0xff);
}

void Put32(std::vector<uint8_t>& v, uint32_t x)
{
    Put16(v, x & 0xffff);
    Put16(v, x >> 16);
}

void Put32BE(std::vector<uint8_t>& v, uint32_t x)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        v.push_back((x >> shift) & 0xff);
}

// A 24-bit bottom-up BMP, as a Windows bitmap resource holds it (the logo
// is opaque).
std::vector<uint8_t> EncodeBmp(const std::vector<uint8_t>& rgba, int w, int h)
{
    const uint32_t stride = (static_cast<uint32_t>(w) * 3 + 3) & ~3u;
    const uint32_t size = 54 + stride * h;
    std::vector<uint8_t> v;
    v.push_back('B');
    v.push_back('M');
    Put32(v, size);
    Put32(v, 0);
    Put32(v, 54);
    Put32(v, 40);
    Put32(v, w);
    Put32(v, h);
    Put16(v, 1);
    Put16(v, 24);
    Put32(v, 0);
    Put32(v, stride * h);
    Put32(v, 3780); // 96 dpi
    Put32(v, 3780);
    Put32(v, 0);
    Put32(v, 0);
    for (int y = h - 1; y >= 0; --y) {
        const size_t start = v.size();
        for (int x = 0; x < w; ++x) {
            const uint8_t* p = &rgba[(static_cast<size_t>(y) * w + x) * 4];
            v.push_back(p[2]);
            v.push_back(p[1]);
            v.push_back(p[0]);
        }
        while (v.size() - start < stride)
            v.push_back(0);
    }
    return v;
}

uint32_t Crc32(const uint8_t* p, size_t n, uint32_t crc = 0)
{
    crc = ~crc;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

void PngChunk(std::vector<uint8_t>& v, const char* type, const std::vector<uint8_t>& data)
{
    Put32BE(v, static_cast<uint32_t>(data.size()));
    const size_t start = v.size();
    v.insert(v.end(), type, type + 4);
    v.insert(v.end(), data.begin(), data.end());
    Put32BE(v, Crc32(&v[start], v.size() - start));
}

// An 8-bit RGBA PNG whose zlib stream holds stored (uncompressed) blocks.
std::vector<uint8_t> EncodePng(const std::vector<uint8_t>& rgba, int w, int h)
{
    std::vector<uint8_t> raw;
    for (int y = 0; y < h; ++y) {
        raw.push_back(0); // filter: none
        raw.insert(raw.end(), rgba.begin() + static_cast<size_t>(y) * w * 4,
                   rgba.begin() + static_cast<size_t>(y + 1) * w * 4);
    }
    std::vector<uint8_t> z = {0x78, 0x01};
    for (size_t pos = 0; pos < raw.size() || pos == 0;) {
        const size_t n = std::min<size_t>(65535, raw.size() - pos);
        z.push_back(pos + n == raw.size() ? 1 : 0);
        Put16(z, static_cast<uint32_t>(n));
        Put16(z, static_cast<uint32_t>(~n & 0xffff));
        z.insert(z.end(), raw.begin() + pos, raw.begin() + pos + n);
        pos += n;
        if (n == 0)
            break;
    }
    uint32_t a = 1, b = 0;
    for (uint8_t c : raw) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    Put32BE(z, (b << 16) | a);

    std::vector<uint8_t> v = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::vector<uint8_t> ihdr;
    Put32BE(ihdr, w);
    Put32BE(ihdr, h);
    ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0}); // 8 bits, RGBA, deflate, no filter choice, no interlace
    PngChunk(v, "IHDR", ihdr);
    PngChunk(v, "IDAT", z);
    PngChunk(v, "IEND", {});
    return v;
}

bool WriteAll(const char* path, const std::vector<uint8_t>& bytes)
{
    FILE* f = std::fopen(path, "wb");
    if (f == nullptr)
        return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

// A file name ending in ".png" gets a PNG, for looking at the logo.
bool IsPng(const char* path)
{
    const size_t n = std::strlen(path);
    return n >= 4 && std::strcmp(path + n - 4, ".png") == 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 3 && std::strcmp(argv[1], "logo") == 0) {
        const int w = argc >= 5 ? std::atoi(argv[3]) : 220, h = argc >= 5 ? std::atoi(argv[4]) : 70;
        if (w > 0 && h > 0 && WriteAll(argv[2], IsPng(argv[2]) ? EncodePng(DrawLogo(w, h), w, h)
                                                             : EncodeBmp(DrawLogo(w, h), w, h)))
            return 0;
    } else if (argc >= 3 && std::strcmp(argv[1], "icon") == 0) {
        const int size = argc >= 4 ? std::atoi(argv[3]) : 32;
        if (size > 0 && WriteAll(argv[2], EncodePng(DrawIcon(size), size, size)))
            return 0;
    } else {
        std::fputs("usage: NimboArt logo <file.bmp> [width height] | icon <file.png> [size]\n", stderr);
        return 2;
    }
    std::fprintf(stderr, "NimboArt: cannot write %s\n", argv[2]);
    return 1;
}
