// bankloom: converts one DLS level-1 instrument bank into the wavetable file
// (<name>.wt) and the sample file (<name>.pcm) of the console's synthesizer,
// both created in the current directory.
//
//   bankloom <DLS file> [-d | -a | -p]
//
// The DSP-ADPCM codec is libnibblecraft.so, loaded by file name at start
// (beside the program first). Every message goes to standard output. Status
// 0 once the bank has been walked and both files written; 1 after usage
// errors, a codec library that cannot be bound, a name without ".dls", a
// file that cannot be opened (only a regular file is read), an output that
// would write over the input (refused before any output is opened), a bank
// the walk refuses and an output that cannot be written. Both outputs are
// written under temporary names (kit/pendingoutput.h) and put in place
// together only when the run succeeds: a failed run leaves the files of an
// earlier run as they were.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "kit/filebuffer.h"
#include "kit/outputclash.h"
#include "kit/pendingoutput.h"
#include "kit/regularfile.h"
#include "modload.h"
#include "walk.h"

namespace {

using bankloom::BankError;
using bankloom::Codec;
using bankloom::Mode;
using bankloom::say;

// The two output files and the codec library; closeAll releases whichever
// is open.
struct Session {
    bankloom::Outputs out;
    kit::ModuleHandle codecLibrary = nullptr;

    ~Session() { closeAll(); }
    // The name of an output whose data did not all reach the file, or
    // nullptr when every close went well.
    const char* closeAll()
    {
        const char* failed = nullptr;
        std::pair<std::FILE**, const std::string*> files[] = {{&out.wavetable, &out.wavetableName},
                                                              {&out.samples, &out.samplesName}};
        for (auto& [f, name] : files) {
            if (*f) {
                bool bad = std::ferror(*f) != 0;
                if ((std::fclose(*f) != 0 || bad) && !failed)
                    failed = name->c_str();
                *f = nullptr;
            }
        }
        if (codecLibrary)
            kit::moduleClose(codecLibrary);
        codecLibrary = nullptr;
        return failed;
    }
};

bool bindCodecLibrary(Session& session, Codec& codec)
{
    session.codecLibrary = kit::moduleOpen("libnibblecraft.so");
    if (!session.codecLibrary)
        return false;
    auto bind = [&](auto& slot, const char* name) {
        void* entry = kit::moduleSymbol(session.codecLibrary, name);
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(entry);
        return entry != nullptr;
    };
    return bind(codec.getBytesForAdpcmBuffer, "getBytesForAdpcmBuffer")
        && bind(codec.getBytesForAdpcmSamples, "getBytesForAdpcmSamples")
        && bind(codec.getBytesForPcmBuffer, "getBytesForPcmBuffer")
        && bind(codec.getBytesForAdpcmInfo, "getBytesForAdpcmInfo")
        && bind(codec.encode, "encode")
        && bind(codec.decode, "decode")
        && bind(codec.getLoopContext, "getLoopContext");
}

bool parseOption(const char* option, Mode& mode)
{
    if (std::strlen(option) != 2 || option[0] != '-')
        return false;
    switch (option[1]) {
    case 'd': mode = Mode::Default; return true;
    case 'a': mode = Mode::AdpcmAll; return true;
    case 'p': mode = Mode::PcmAll; return true;
    }
    return false;
}

// The file name without its directories ('/' and '\\' both separate).
std::string baseName(const std::string& path)
{
    size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

// The bank in one allocation of the file's size, read straight into it. A
// file that shrinks meanwhile gives what it still holds; one that grows is
// read up to the size it had when opened.
bool readWholeFile(const char* path, kit::ByteBuffer& data, size_t& size)
{
    const int fd = kit::openRegularFile(path);
    if (fd < 0)
        return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0;
    if (ok) {
        data = kit::ByteBuffer(static_cast<size_t>(st.st_size));
        size = 0;
        while (size < data.size()) {
            ssize_t got = ::pread(fd, data.data() + size, data.size() - size, static_cast<off_t>(size));
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                ok = false;
            if (got <= 0)
                break;
            size += static_cast<size_t>(got);
        }
    }
    ::close(fd);
    return ok;
}

} // namespace

int main(int argc, char** argv)
{
    say("\nBANKLOOM v1.5 - DLS Converter for SYN\n");
    kit::PendingOutputs pending;
    Session session;
    Mode mode = Mode::Default;
    if (argc == 3) {
        if (!parseOption(argv[2], mode)) {
            say("\nInvalid option %s!\n", argv[2]);
            return 1;
        }
    } else if (argc != 2) {
        say("\nUsage BANKLOOM.exe <DLS file> -Options\n");
        say("\n    -d   use DLS F_WSMP_NO_COMPRESSION flag (default)\n");
        say("    -a   ADPCM compress all samples\n");
        say("    -p   PCM encode all samples\n");
        return 1;
    }

    Codec codec;
    if (!bindCodecLibrary(session, codec)) {
        say("\nError loading nibblecraft.dll!\n");
        return 1;
    }

    std::string name = baseName(argv[1]);
    if (name.size() > 4)
        for (size_t i = name.size() - 3; i < name.size(); ++i)
            name[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
    if (name.size() <= 4 || name.compare(name.size() - 4, 4, ".dls") != 0) {
        say("\nInput file needs an extension \".dls\"!\n");
        return 1;
    }
    kit::ByteBuffer bank;
    size_t bankSize = 0;
    if (!readWholeFile(argv[1], bank, bankSize)) {
        say("\nCannot open %s for reading!\n", argv[1]);
        return 1;
    }

    std::string stem = name.substr(0, name.rfind('.') + 1);
    session.out.wavetableName = stem + "wt";
    session.out.samplesName = stem + "pcm";
    const std::string outputs[] = {session.out.wavetableName, session.out.samplesName};
    const std::string inputs[] = {argv[1]};
    if (auto clash = kit::findOutputClash(outputs, inputs)) {
        say("\nCannot open %s for writing, it is the input %s!\n", clash->output.c_str(), clash->other.c_str());
        return 1;
    }
    session.out.wavetable = pending.openStream(session.out.wavetableName, "wb");
    if (!session.out.wavetable) {
        say("\nCannot open %s for writing!\n", session.out.wavetableName.c_str());
        return 1;
    }
    session.out.samples = pending.openStream(session.out.samplesName, "wb");
    if (!session.out.samples) {
        say("\nCannot open %s for writing!\n", session.out.samplesName.c_str());
        return 1;
    }

    try {
        bankloom::convertDls(bank.span().first(bankSize), argv[1], mode, codec, session.out);
    } catch (const BankError& e) {
        say("%s", e.what());
        return 1;
    }
    if (const char* failed = session.closeAll()) {
        say("\nCannot write %s!\n", failed);
        return 1;
    }
    if (!pending.commit()) {
        say("\nCannot write %s!\n", pending.failedName().c_str());
        return 1;
    }
    return 0;
}
