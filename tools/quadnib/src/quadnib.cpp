// QUADNIB: command-line DSP-ADPCM codec.
//
//   QUADNIB -mode inputfile [outputfile] [-opt<argument>...]
//
// Encode (-e): a mono 16-bit WAV or AIFF file becomes a .dsp file, a 96-byte
// big-endian header (QuadnibHeader) followed by the sound's DSP-ADPCM data.
// Decode (-d): a .dsp file becomes a WAV file (or AIFF with -f, which keeps
// the loop). Both write a text dump of the header. The codec and the sound
// files are handled by nibblecraft and tonecask, loaded by file name at
// start. Every message goes to standard output but one: the warning that a
// sound file holds fewer samples than its header announces (the samples it
// holds are encoded) goes to standard error.
//
// On this system a word that starts with '/' is an option only when it is
// '/' and one option letter (so absolute paths work); '-' always starts an
// option. The program never destroys an input: an output or dump path that
// names the input (or each other) is refused before anything is opened for
// writing, and so is an output path without a mode. A loop that lies outside
// the sound is reported and not used. A failed conversion, a short .dsp
// file and a failed write end with status 1. The output and the dump are
// written under temporary names (kit/pendingoutput.h) and put in place
// together only when the run succeeds: a failed run leaves the files of an
// earlier run as they were.
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <string>

#include "kit/byteorder.h"
#include "kit/filebuffer.h"
#include "kit/pendingoutput.h"
#include "kit/regularfile.h"
#include "modload.h"
#include "nibblecraft/adpcm_record.h"
#include "nibblecraft/nibblecraft_api.h"
#include "tonecask/tonecask_api.h"

namespace {

constexpr uint32_t kHeaderBytes = 96;
constexpr uint32_t kAramLimit = 0x4000000;

// The .dsp header as it lies in the file.
struct QuadnibHeader {
    kit::Be32 sampleCount;
    kit::Be32 nibbleCount;
    kit::Be32 sampleRate;
    kit::Be16 loopFlag;
    kit::Be16 format;
    kit::Be32 loopStartAddr;
    kit::Be32 endAddr;
    kit::Be32 currentAddr;
    nibblecraft::AdpcmRecord adpcm;
    uint8_t reserved[22]; // zeros
};
static_assert(sizeof(QuadnibHeader) == kHeaderBytes && kit::kIsFileRecord<QuadnibHeader>);

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
}

struct Settings {
    std::string input, output, dump;
    bool encode = false, decode = false, aiff = false;
    bool loop = false;
    int32_t loopStart = -1, loopEnd = -1;
    bool endGiven = false;
    int32_t endAddr = 0;
    bool verbose = false;
};

// A file the program writes: closed once, the close checked.
struct OutFile {
    FILE* f = nullptr;
    std::string path;
    bool failed = false;
    ~OutFile() { close(); }
    bool close()
    {
        // A write that failed before the last flush leaves only the error
        // flag behind: the close alone may still succeed.
        if (f) {
            bool bad = std::ferror(f) != 0;
            if (std::fclose(f) != 0 || bad)
                failed = true;
        }
        f = nullptr;
        return !failed;
    }
};

void printBanner()
{
    say("\n");
    say("QUADNIB v2.3 - DSP-ADPCM encoder\n");
}

void printUsage()
{
    const char* lines[] = {
        "\n",
        "Usage:\n\n",
        "QUADNIB -<mode> <inputfile> [<outputfile>] [-opt<argument>]\n\n",
        "Where:\n",
        "   <mode>.............E for Encode, D for Decode (required)\n",
        "   <inputfile>........Input file (required)\n",
        "   [<outputfile>].....Output file (optional)\n\n",
        "Options are:\n",
        "   -c<coeffile>.......Text dump of coefficients and other data\n",
        "   -l<start-end>......Sound effect is looped; 'start' is first sample\n",
        "                      in loop, counting from zero. 'end' is the last\n",
        "                      sample in the loop, also counting from zero.\n",
        "   -a<end addr>.......For non-looped sound effects; last sample in\n",
        "                      the sound effect, counting from zero.\n",
        "   -h.................This help text.\n",
        "   -v.................Verbose mode.\n",
        "   -f.................Decode to AIFF.\n",
        "   -w.................Decode to WAV (default).\n",
        "\n\n",
        "This tool generates QUADNIB data from MONO, 16-bit PCM WAV or AIFF\n",
    };
    for (const char* line : lines)
        say("%s", line);
    say("files. The QUADNIB output file (*.dsp) has a %d byte data header \n", int(kHeaderBytes));
    say("which contains the ADPCM coefficients, loop context (if any), \n");
    say("and other sample info. The format of this header is described \n");
    say("in the QUADNIB documentation.\n\n");
}

// Reads a decimal number the way "%d" does (leading blanks, a sign, at least
// one digit); the value wraps to 32 bits. Advances p past it.
bool scanInt(const char*& p, int32_t& out)
{
    const char* s = p;
    while (std::isspace(static_cast<unsigned char>(*s)))
        ++s;
    bool negative = false;
    if (*s == '+' || *s == '-')
        negative = *s++ == '-';
    if (!std::isdigit(static_cast<unsigned char>(*s)))
        return false;
    uint32_t v = 0;
    while (std::isdigit(static_cast<unsigned char>(*s)))
        v = v * 10u + static_cast<uint32_t>(*s++ - '0');
    out = static_cast<int32_t>(negative ? 0u - v : v);
    p = s;
    return true;
}

bool isOptionWord(const char* a)
{
    if (a[0] == '-')
        return true;
    // '/' alone with one option letter; any other '/' word is a path.
    return a[0] == '/' && a[1] && !a[2] && std::strchr("EeDdLlAaCcFfWwVvHh?", a[1]);
}

enum class Parse { Ok, Failed, Help };

Parse parseArgs(int argc, char** argv, Settings& s)
{
    int positional = 0;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (a[0] == '?')
            return Parse::Help;
        if (!isOptionWord(a)) {
            if (positional == 0)
                s.input = a;
            else if (positional == 1)
                s.output = a;
            else {
                say("\nERROR: Extraneous argument '%s'\n", a);
                return Parse::Failed;
            }
            ++positional;
            continue;
        }
        const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(a[1])));
        const char* value = a[1] ? a + 2 : a + 1;
        switch (letter) {
        case 'E':
            if (s.decode) {
                say("\nERROR: Decode flag already asserted!\n");
                return Parse::Failed;
            }
            s.encode = true;
            break;
        case 'D':
            if (s.encode) {
                say("\nERROR: Encode flag already asserted!\n");
                return Parse::Failed;
            }
            s.decode = true;
            break;
        case 'L': {
            s.loop = true;
            if (!*value) {
                say("\nERROR: Unable to parse loop points '%s'\n", value);
                return Parse::Failed;
            }
            const char* p = value;
            if (scanInt(p, s.loopStart) && *p == '-') {
                ++p;
                scanInt(p, s.loopEnd);
            }
            break;
        }
        case 'A': {
            s.endGiven = true;
            if (!*value) {
                say("\nERROR: Invalid sample end address.\n");
                return Parse::Failed;
            }
            const char* p = value;
            scanInt(p, s.endAddr);
            break;
        }
        case 'C':
            if (*value)
                s.dump = value;
            break;
        case 'F':
            s.aiff = true;
            break;
        case 'W':
            s.aiff = false;
            break;
        case 'V':
            s.verbose = true;
            break;
        case 'H':
        case '?':
            return Parse::Help;
        default:
            say("\nERROR: Unknown switch '%c'\n", a[1]);
            return Parse::Failed;
        }
    }
    return Parse::Ok;
}

// The input's base name with `extension` in place of its own.
std::string defaultName(const std::string& input, const char* extension)
{
    size_t cut = input.find_last_of("/\\:");
    std::string base = cut == std::string::npos ? input : input.substr(cut + 1);
    size_t dot = base.rfind('.');
    if (dot != std::string::npos && dot != 0)
        base.erase(dot);
    return base + extension;
}

// The checks after the arguments; false when the run cannot go on.
bool checkSettings(Settings& s, bool parsed)
{
    bool ok = parsed;
    if (s.input.empty()) {
        say("\nERROR: No input file specified!\n");
        ok = false;
    }
    if (!s.encode && !s.decode) {
        say("\nERROR: MODE directive not specified!\n");
        ok = false;
    } else if (s.output.empty()) {
        s.output = defaultName(s.input, s.encode ? ".dsp" : (s.aiff ? ".aif" : ".wav"));
    }
    if (s.dump.empty())
        s.dump = defaultName(s.input, ".txt");
    if (s.loop) {
        if (static_cast<uint32_t>(s.loopStart) > static_cast<uint32_t>(s.loopEnd))
            say("\nWARNING: loopStart is greater than loopEnd\n");
        if (static_cast<uint32_t>(s.loopStart) > kAramLimit)
            say("\nWARNING: loop-start is beyond valid ARAM range! (0x%08X)\n", static_cast<uint32_t>(s.loopStart));
        if (static_cast<uint32_t>(s.loopEnd) > kAramLimit)
            say("\nWARNING: loop=end is beyond valid ARAM range! (0x%08X)\n", static_cast<uint32_t>(s.loopEnd));
        if (s.endGiven)
            say("\nWARNING: '-a' argument ignored for looped sample.\n");
    }
    if (static_cast<uint32_t>(s.endAddr) > kAramLimit)
        say("\nWARNING: sample-end address is beyond valid ARAM range! (0x%08X)\n", static_cast<uint32_t>(s.endAddr));
    if (s.verbose) {
        say("\tinput file : '%s'\n", s.input.c_str());
        say("\toutput file: '%s'\n", s.output.c_str());
        say("\tcoef file  : '%s'\n", s.dump.c_str());
        say("\n");
    }
    return ok;
}

struct Libraries {
    kit::ModuleHandle nibblecraft = nullptr, tonecask = nullptr;
    NibblecraftApi codec;
    TonecaskApi sound;
    ~Libraries()
    {
        kit::moduleClose(tonecask);
        kit::moduleClose(nibblecraft);
    }
    bool bind()
    {
        nibblecraft = kit::moduleOpen("libnibblecraft.so");
        if (!nibblecraft || !bindNibblecraftApi(codec, [&](const char* n) { return kit::moduleSymbol(nibblecraft, n); }))
            return false;
        tonecask = kit::moduleOpen("libtonecask.so");
        return tonecask && bindTonecaskApi(sound, [&](const char* n) { return kit::moduleSymbol(tonecask, n); });
    }
};

bool sameFile(const struct stat& a, const std::string& path)
{
    struct stat b;
    return stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool samePath(const std::string& a, const std::string& b)
{
    std::error_code e1, e2;
    auto ca = std::filesystem::weakly_canonical(a, e1), cb = std::filesystem::weakly_canonical(b, e2);
    if (e1 || e2)
        return a == b;
    return ca == cb;
}

// An output or dump that would overwrite the input, or each other.
bool refuseClobber(const Settings& s)
{
    struct stat in;
    if (stat(s.input.c_str(), &in) == 0) {
        for (const std::string* out : {&s.output, &s.dump}) {
            if (sameFile(in, *out)) {
                say("\nERROR: Cannot open %s for writing!\n", out->c_str());
                return true;
            }
        }
    }
    if (samePath(s.output, s.dump)) {
        say("\nERROR: Cannot open %s for writing!\n", s.dump.c_str());
        return true;
    }
    return false;
}

void writeTextDump(FILE* f, const Settings& s, const QuadnibHeader& h)
{
    const WTADPCM adpcm = nibblecraft::fromAdpcmRecord(h.adpcm);
    std::fprintf(f, "\n");
    std::fprintf(f, "Header size: %d bytes\n\n", int(kHeaderBytes));
    std::fprintf(f, "Sample     : '%s'\n", s.input.c_str());
    std::fprintf(f, "Length     : %d samples\n", static_cast<int32_t>(h.sampleCount.get()));
    std::fprintf(f, "Num nibbles: %d ADPCM nibbles\n", static_cast<int32_t>(h.nibbleCount.get()));
    std::fprintf(f, "Sample Rate: %d Hz\n", static_cast<int32_t>(h.sampleRate.get()));
    std::fprintf(f, "Loop Flag  : %s\n", h.loopFlag == 1 ? "LOOPED" : "NOT LOOPED");
    std::fprintf(f, "\n");
    std::fprintf(f, "Start Addr : 0x%08X + ARAM_offset (ADPCM nibble mode)\n", h.loopStartAddr.get());
    std::fprintf(f, "End Addr   : 0x%08X + ARAM_offset (ADPCM nibble mode)\n", h.endAddr.get());
    std::fprintf(f, "Curr Addr  : 0x%08X + ARAM_offset (ADPCM nibble mode)\n", h.currentAddr.get());
    std::fprintf(f, "\n");
    for (int i = 0; i < 8; ++i)
        std::fprintf(f, "a1[%d]: 0x%04X a2[%d]: 0x%04X \n", i, adpcm.a[i][0], i, adpcm.a[i][1]);
    std::fprintf(f, "\n");
    std::fprintf(f, "Gain      : 0x%04X\n", adpcm.gain);
    std::fprintf(f, "Pred/Scale: 0x%04X\n", adpcm.pred_scale);
    std::fprintf(f, "y[n-1]    : 0x%04X\n", adpcm.yn1);
    std::fprintf(f, "y[n-2]    : 0x%04X\n", adpcm.yn2);
    std::fprintf(f, "\n");
    std::fprintf(f, "Loop Pred/Scale: 0x%04X\n", adpcm.loop_pred_scale);
    std::fprintf(f, "Loop y[n-1]    : 0x%04X\n", adpcm.loop_yn1);
    std::fprintf(f, "Loop y[n-2]    : 0x%04X\n", adpcm.loop_yn2);
}

void progress(const Settings& s, const char* text)
{
    if (s.verbose)
        say("%s", text);
}

// Reports a tonecask read result; true when it was a success.
bool soundResultOk(int result)
{
    if (result == TONECASK_NOT_SUPPORTED)
        say("Sound file format not supported!\n");
    else if (result == TONECASK_CANNOT_OPEN)
        say("fopen error for sound file!\n");
    return result == 0;
}

bool encodeFile(const Settings& s, const Libraries& lib, OutFile& out, OutFile& dump)
{
    const NibblecraftApi& nc = lib.codec;
    progress(s, "Getting sound header...");
    SoundInfo info{};
    if (!soundResultOk(lib.sound.getSoundInfo(s.input.c_str(), &info)))
        return false;
    if (info.bitsPerSample != 16) {
        say("Sound file buffer not 16bit samples!\n");
        return false;
    }
    if (info.channels != 1) {
        say("Tonecask buffer not mono!\n");
        return false;
    }
    // A file cut short is encoded as far as it goes, as it always was, but
    // not in silence; on standard error, so the output stays as it was.
    uint32_t announced = 0;
    if (!soundResultOk(lib.sound.getSoundAnnouncedSamples(s.input.c_str(), &announced)))
        return false;
    if (announced > static_cast<uint32_t>(info.samples))
        std::fprintf(stderr,
                     "\nWARNING: %s: its header announces %u samples, the file holds %d; only those %d are "
                     "encoded.\n",
                     s.input.c_str(), announced, info.samples, info.samples);
    progress(s, " Done.\nGetting sound samples...");
    const uint32_t samples = static_cast<uint32_t>(info.samples);
    // Both buffers are filled whole before use (the reader zero-fills what a
    // file lacks), so they are not cleared first; large ones take huge pages,
    // so the kernel's copy of the sound into them and the encoder's output
    // cost a few hundred page faults instead of one per 4 KiB.
    kit::ByteBuffer pcmBytes, adpcmBytes;
    try {
        pcmBytes = kit::ByteBuffer((static_cast<size_t>(info.bufferLength) / 2 + 1) * sizeof(int16_t));
        adpcmBytes = kit::ByteBuffer(nc.getBytesForAdpcmBuffer(samples) + 1);
    } catch (const std::bad_alloc&) {
        say("Cannot allocate buffers for encode!\n");
        return false;
    }
    int16_t* const pcm = reinterpret_cast<int16_t*>(pcmBytes.data());
    uint8_t* const adpcm = adpcmBytes.data();

    QuadnibHeader h{};
    h.sampleCount = samples;
    h.nibbleCount = nc.getNibblesForNSamples(samples);
    h.sampleRate = static_cast<uint32_t>(info.sampleRate);
    h.format = 0;
    h.currentAddr = nc.getNibbleAddress(0);

    // Which loop applies, and only when it lies inside the sound.
    bool useLoop = false;
    uint32_t loopStart = 0, lastLoopSample = 0;
    if (s.loop) {
        useLoop = true;
        loopStart = static_cast<uint32_t>(s.loopStart);
        lastLoopSample = static_cast<uint32_t>(s.loopEnd);
    } else if (info.loopEnd != 0) {
        useLoop = true;
        loopStart = static_cast<uint32_t>(info.loopStart);
        lastLoopSample = static_cast<uint32_t>(info.loopEnd) - 1;
    }
    if (useLoop && (loopStart >= samples || lastLoopSample >= samples)) {
        say("\nWARNING: loop (samples %u to %u) lies outside the sound's %u samples; not looped.\n", loopStart,
            lastLoopSample, samples);
        useLoop = false;
    }
    if (useLoop) {
        h.loopFlag = 1;
        h.loopStartAddr = nc.getNibbleAddress(loopStart);
        h.endAddr = nc.getNibbleAddress(lastLoopSample);
    } else {
        h.loopFlag = 0;
        h.loopStartAddr = nc.getNibbleAddress(0);
        h.endAddr = nc.getNibbleAddress(s.endGiven && !s.loop ? static_cast<uint32_t>(s.endAddr) : samples - 1);
    }

    if (!soundResultOk(lib.sound.getSoundSamples(s.input.c_str(), &info, pcm)))
        return false;
    progress(s, " Done.\nEncoding samples...");
    WTADPCM record{};
    nc.encode(pcm, adpcm, &record, samples);
    if (useLoop) {
        nc.getLoopContext(adpcm, &record, loopStart);
    } else {
        record.loop_pred_scale = 0;
        record.loop_yn1 = 0;
        record.loop_yn2 = 0;
    }
    h.adpcm = nibblecraft::toAdpcmRecord(record);

    progress(s, " Done.\nWriting QUADNIB file...");
    size_t dataBytes = nc.getBytesForAdpcmSamples(samples);
    if (std::fwrite(&h, 1, sizeof h, out.f) != sizeof h ||
        (dataBytes && std::fwrite(adpcm, 1, dataBytes, out.f) != dataBytes))
        out.failed = true;
    progress(s, " Done.\nWriting text dump file ...");
    writeTextDump(dump.f, s, h);
    progress(s, " Done.\n");
    return true;
}

// Decode ends the program itself on a fatal error (returns the status).
int decodeFile(const Settings& s, const Libraries& lib, FILE* in, const std::string& soundPath, OutFile& dump)
{
    const NibblecraftApi& nc = lib.codec;
    progress(s, "Getting QUADNIB header...");
    QuadnibHeader h;
    if (std::fread(&h, 1, sizeof h, in) != sizeof h) {
        say("\nERROR: %s is too short for a QUADNIB header!\n", s.input.c_str());
        return 1;
    }
    const uint32_t n = h.sampleCount;
    const uint64_t adpcmBytes = nc.getBytesForAdpcmSamples(n);
    struct stat st;
    if (fstat(fileno(in), &st) != 0 || uint64_t(st.st_size) < kHeaderBytes + adpcmBytes) {
        say("\nERROR: %s holds less ADPCM data than its header announces (%u samples)!\n", s.input.c_str(), n);
        return 1;
    }
    std::unique_ptr<uint8_t[]> adpcm;
    try {
        adpcm = std::make_unique_for_overwrite<uint8_t[]>(adpcmBytes + 1);
    } catch (const std::bad_alloc&) {
        say("\nERROR: Cannot allocate input buffer!\n");
        return 1;
    }
    progress(s, " Done.\nGetting ADPCM samples...");
    std::unique_ptr<int16_t[]> pcm;
    try {
        if (uint64_t(n) * 2 > INT32_MAX)
            throw std::bad_alloc();
        pcm = std::make_unique_for_overwrite<int16_t[]>(size_t(n) + 1);
    } catch (const std::bad_alloc&) {
        say("\nERROR: Cannot allocate output buffer!\n");
        return 1;
    }
    const WTADPCM stored = nibblecraft::fromAdpcmRecord(h.adpcm);
    WTADPCM record{};
    std::memcpy(record.a, stored.a, sizeof record.a);
    record.gain = stored.gain;
    if (adpcmBytes && std::fread(adpcm.get(), 1, adpcmBytes, in) != adpcmBytes) {
        say("\nERROR: Cannot read %s!\n", s.input.c_str());
        return 1;
    }
    progress(s, " Done.\nDecoding samples...");
    nc.decode(adpcm.get(), pcm.get(), &record, n);

    SoundInfo info{};
    info.channels = 1;
    info.bitsPerSample = 16;
    info.sampleRate = static_cast<int32_t>(h.sampleRate);
    info.samples = static_cast<int32_t>(n);
    info.bufferLength = static_cast<int32_t>(2 * n);
    if (h.loopFlag != 0) {
        info.loopStart = static_cast<int32_t>(nc.getSampleForAdpcmNibble(h.loopStartAddr));
        info.loopEnd = static_cast<int32_t>(nc.getSampleForAdpcmNibble(h.endAddr) + 1);
    }
    progress(s, " Done.\nWriting sound file...");
    // The library opens the file itself, by the name it is given.
    const char* path = soundPath.c_str();
    int written = s.aiff ? lib.sound.writeAiffFile(path, &info, pcm.get())
                         : lib.sound.writeWaveFile(path, &info, pcm.get());
    if (written != 0) {
        say("\nERROR: Cannot write %s!\n", s.output.c_str());
        return 1;
    }
    progress(s, " Done.\nWriting text dump file...");
    writeTextDump(dump.f, s, h);
    progress(s, " Done.\n");
    return 0;
}

int run(int argc, char** argv)
{
    Settings s;
    printBanner();
    if (argc < 2) {
        say("\nERROR: Missing parameter\n");
        printUsage();
        return 1;
    }
    Parse parsed = parseArgs(argc, argv, s);
    if (parsed == Parse::Help)
        return 1;
    if (!checkSettings(s, parsed == Parse::Ok))
        return 1;

    Libraries lib;
    if (!lib.bind()) {
        say("\nERROR: Failed to load dll\n");
        return 1;
    }
    if (refuseClobber(s))
        return 1;

    // Only a regular file: a FIFO would block the open, a device never end.
    FILE* in = kit::openRegularStream(s.input.c_str(), "rb");
    if (!in) {
        say("\nERROR: Cannot open %s for reading!\n", s.input.c_str());
        return 1;
    }
    kit::PendingOutputs pending;
    OutFile out, dump;
    out.path = s.output;
    dump.path = s.dump;
    // Decoding hands the sound file's name to the library, which writes it.
    std::string soundPath;
    if (s.encode)
        out.f = pending.openStream(s.output, "wb");
    else
        soundPath = pending.prepare(s.output);
    if (!out.f && soundPath.empty()) {
        // No name of its temporary file is safe to hand to the library.
        const bool noSafeName = !s.encode && errno == ENOTSUP;
        say("\nERROR: Cannot open %s for writing!\n", s.output.c_str());
        if (noSafeName)
            say("%s: %s\n", s.output.c_str(), kit::PendingOutputs::kNoSafeName);
        std::fclose(in);
        return 1;
    }
    dump.f = pending.openStream(s.dump, "w");
    if (!dump.f) {
        say("\nERROR: Cannot open %s for writing!\n", s.dump.c_str());
        std::fclose(in);
        return 1;
    }

    int status = 0;
    if (s.encode)
        status = encodeFile(s, lib, out, dump) ? 0 : 1;
    else
        status = decodeFile(s, lib, in, soundPath, dump);
    std::fclose(in);
    for (OutFile* f : {&out, &dump}) {
        if (!f->close()) {
            say("\nERROR: Failed to write %s!\n", f->path.c_str());
            status = 1;
        }
    }
    if (status == 0 && !pending.commit()) {
        say("\nERROR: Failed to write %s!\n", pending.failedName().c_str());
        status = 1;
    }
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    int status = run(argc, argv);
    if (std::fflush(stdout) != 0)
        status = 1;
    return status;
}
