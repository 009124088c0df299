// Encoder benchmark (run by hand, not a test): encodes a generated 60-second
// 32 kHz mono signal (tone plus noise) with both frame-search forms, and
// measures `sox in.wav -e ms-adpcm out.wav` on the same input in the same
// run as a yardstick. Prints samples per second, the ratio to sox, the time
// spent in the coefficient design, the FNV-1a hash of the output (compare
// with the reference model: refmodel/nibble_ref.py encode <raw>) and the
// SNR of encode -> decode on a pure tone.
//
//   nibblebench [--seconds S] [--runs N] [--keep DIR] [--raw FILE] [--selected]
//
// --raw FILE encodes FILE's samples (16-bit little-endian mono, no header:
// `sox in.wav -t raw -e signed -b 16 -L FILE`) instead of the generated
// signal, so a whole program can be compared with the library on the same
// samples. --selected times only the form encode() selects and runs no sox.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "internal.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using nibblecraft::FrameSearch;

std::vector<int16_t> makeSignal(uint32_t n, bool withNoise)
{
    std::vector<int16_t> out(n);
    uint32_t state = 0x2545F491u;
    for (uint32_t i = 0; i < n; ++i) {
        double t = i / 32000.0;
        double v = 12000.0 * std::sin(2 * M_PI * 440.0 * t) + 5000.0 * std::sin(2 * M_PI * 1870.0 * t);
        if (withNoise) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            v += static_cast<int16_t>(state >> 16) / 16.0;
        }
        out[i] = static_cast<int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0)));
    }
    return out;
}

bool writeWav(const std::string& path, const std::vector<int16_t>& pcm)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    uint32_t data = static_cast<uint32_t>(pcm.size() * 2);
    auto u32 = [&](uint32_t v) { std::fwrite(&v, 4, 1, f); };
    auto u16 = [&](uint16_t v) { std::fwrite(&v, 2, 1, f); };
    std::fwrite("RIFF", 1, 4, f);
    u32(36 + data);
    std::fwrite("WAVEfmt ", 1, 8, f);
    u32(16);
    u16(1);
    u16(1);
    u32(32000);
    u32(64000);
    u16(2);
    u16(16);
    std::fwrite("data", 1, 4, f);
    u32(data);
    std::fwrite(pcm.data(), 2, pcm.size(), f);
    return std::fclose(f) == 0;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Wall seconds of one sox run, or a negative value when it cannot run.
double timeSox(const std::string& in, const std::string& out)
{
    const char* argv[] = {"sox", in.c_str(), "-e", "ms-adpcm", out.c_str(), nullptr};
    auto start = Clock::now();
    pid_t pid;
    if (posix_spawnp(&pid, "sox", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    double s = secondsSince(start);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? s : -1;
}

bool readRaw(const std::string& path, std::vector<int16_t>& out)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    int16_t block[8192];
    size_t got;
    while ((got = std::fread(block, 2, 8192, f)) > 0)
        out.insert(out.end(), block, block + got);
    bool ok = !std::ferror(f) && !out.empty();
    std::fclose(f);
    return ok;
}

uint64_t fnv1a64(const uint8_t* p, size_t n)
{
    uint64_t h = 0xCBF29CE484222325ull;
    for (size_t i = 0; i < n; ++i)
        h = (h ^ p[i]) * 0x100000001B3ull;
    return h;
}

} // namespace

int main(int argc, char** argv)
{
    double seconds = 60;
    int runs = 5;
    std::string keep, raw;
    bool selectedOnly = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc)
            seconds = std::atof(argv[++i]);
        else if (!std::strcmp(argv[i], "--runs") && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--keep") && i + 1 < argc)
            keep = argv[++i];
        else if (!std::strcmp(argv[i], "--raw") && i + 1 < argc)
            raw = argv[++i];
        else if (!std::strcmp(argv[i], "--selected"))
            selectedOnly = true;
        else {
            std::fprintf(stderr, "usage: nibblebench [--seconds S] [--runs N] [--keep DIR] [--raw FILE] [--selected]\n");
            return 2;
        }
    }
    std::vector<int16_t> pcm;
    if (raw.empty()) {
        pcm = makeSignal(static_cast<uint32_t>(seconds * 32000), true);
    } else if (!readRaw(raw, pcm)) {
        std::fprintf(stderr, "nibblebench: cannot read %s\n", raw.c_str());
        return 2;
    }
    const uint32_t n = static_cast<uint32_t>(pcm.size());
    std::vector<uint8_t> adpcm(getBytesForAdpcmBuffer(n));
    WTADPCM info{};

    if (raw.empty())
        std::printf("input: %u samples (%.0f s at 32 kHz, tone + noise), %d runs, medians\n", n, seconds, runs);
    else
        std::printf("input: %u samples of %s, %d runs, medians\n", n, raw.c_str(), runs);
    std::printf("processor: MMX and SSE %s (encode takes the %s form), AVX2 %s\n",
                nibblecraft::hasMmxAndSse() ? "yes" : "no",
                nibblecraft::hasMmxAndSse() ? "vector" : "scalar", nibblecraft::hasAvx2() ? "yes" : "no");

    nibblecraft::designCoefficients(pcm.data(), n, &info);  // warm-up: first-touch page faults
    std::vector<double> design;
    for (int r = 0; r < runs; ++r) {
        auto start = Clock::now();
        nibblecraft::designCoefficients(pcm.data(), n, &info);
        design.push_back(secondsSince(start));
    }
    double designS = median(design);

    struct Form {
        const char* name;
        FrameSearch form;
        double seconds;
        uint64_t hash;
    } forms[] = {{"scalar form, portable C++", FrameSearch::ScalarPortable, 0, 0},
                 {"vector form, portable C++", FrameSearch::VectorPortable, 0, 0},
                 {"scalar form, AVX2 lanes", FrameSearch::Scalar, 0, 0},
                 {"vector form, AVX2 lanes", FrameSearch::Vector, 0, 0},
                 {"as encode() selects", FrameSearch::Auto, 0, 0}};
    const bool avx2 = nibblecraft::hasAvx2();
    for (Form& f : forms) {
        if (!avx2 && (f.form == FrameSearch::Scalar || f.form == FrameSearch::Vector))
            continue;
        if (selectedOnly && f.form != FrameSearch::Auto)
            continue;
        std::vector<double> t;
        for (int r = 0; r < runs; ++r) {
            auto start = Clock::now();
            nibblecraft::encodeWith(pcm.data(), adpcm.data(), &info, n, f.form);
            t.push_back(secondsSince(start));
        }
        f.seconds = median(t);
        f.hash = fnv1a64(adpcm.data(), adpcm.size());
    }

    char dirTemplate[] = "/tmp/nibblebench.XXXXXX";
    std::string dir = keep.empty() ? std::string(mkdtemp(dirTemplate)) : keep;
    std::string wav = dir + "/in.wav", msadpcm = dir + "/ms.wav";
    double soxS = -1;
    if (!selectedOnly && writeWav(wav, pcm)) {
        std::vector<double> t;
        for (int r = 0; r < runs; ++r) {
            double s = timeSox(wav, msadpcm);
            if (s < 0) {
                t.clear();
                break;
            }
            t.push_back(s);
        }
        if (!t.empty())
            soxS = median(t);
    }
    if (!keep.empty()) {
        FILE* f = std::fopen((dir + "/in.raw").c_str(), "wb");
        if (f) {
            std::fwrite(pcm.data(), 2, n, f);
            std::fclose(f);
        }
    } else {
        unlink(wav.c_str());
        unlink(msadpcm.c_str());
        rmdir(dir.c_str());
    }

    std::printf("coefficient design: %.4f s (%.1f%% of the encode as selected)\n", designS,
                100.0 * designS / forms[4].seconds);
    for (const Form& f : forms) {
        if (f.seconds <= 0)
            continue;
        double rate = n / f.seconds;
        std::printf("encode, %-26s: %.4f s, %6.2f M samples/s", f.name, f.seconds, rate / 1e6);
        if (soxS > 0)
            std::printf(", %.2fx sox ms-adpcm", rate / (n / soxS));
        std::printf(", fnv1a64 %016llx\n", static_cast<unsigned long long>(f.hash));
    }
    if (soxS > 0)
        std::printf("sox -e ms-adpcm (whole process)    : %.4f s, %6.2f M samples/s\n", soxS, n / soxS / 1e6);
    else if (!selectedOnly)
        std::printf("sox -e ms-adpcm: not measured (sox missing or failed)\n");

    if (selectedOnly)
        return 0;
    // SNR of encode -> decode on a pure tone.
    std::vector<int16_t> tone = makeSignal(n, false), back(n);
    nibblecraft::encodeWith(tone.data(), adpcm.data(), &info, n, FrameSearch::Auto);
    decode(adpcm.data(), back.data(), &info, n);
    double sig = 0, noise = 0;
    for (uint32_t i = 0; i < n; ++i) {
        sig += double(tone[i]) * tone[i];
        noise += double(tone[i] - back[i]) * (tone[i] - back[i]);
    }
    std::printf("tone encode->decode SNR: %.1f dB\n", noise > 0 ? 10 * std::log10(sig / noise) : 999.0);
    return 0;
}
