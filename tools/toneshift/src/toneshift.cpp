// toneshift: turns a converter script into the sound player's sample data
// (.spd), sound table (.spt) and header (.h), written beside the script
// (the script path cut at its last '.' gives the base name).
//
//   toneshift <scriptfile> [-a|-b|-w|-h|?]
//
// Script: lines of at most 255 characters (longer ones are read in pieces,
// each taken as a line), tokens split at blanks, commas and tabs; a token
// beginning with ';' ends the line. Keywords, and the values of OUTPUT and
// MIX, are not case-sensitive. Statements: PATH dir, BEGIN name, FILE path,
// OUTPUT ADPCM|8BIT|16BIT, SAMPLERATE n, LOOP start end (end = last sample),
// MIX COMBINE|LEFT|RIGHT, COMMENT text, END, INCLUDE script; several may
// stand on one line.
//
// Names: a script's paths use '\\' or '/'; FILE and INCLUDE paths are taken
// as written when they hold ':' or begin with a separator, or when no PATH
// is set, else PATH + '\\' + path; relative paths resolve against the
// current directory, as the tool's users expect from the command line. On
// this host every '\\' is a '/' when a file is opened or named in a message.
//
// Everything is reported on standard output, but for the warning that a
// sound file holds fewer samples than its header announces (standard
// error; the samples it holds are converted). Script and sound errors are
// reported with the script's line number and leave the status at 0; the
// status is 1 after usage or help, a failed set-up (outputs, libraries),
// a top script that cannot be opened or read, or an output that could not
// be written in full. A script that would include itself (directly or
// through others) is refused, since it would never end. Only regular files
// are read as scripts (a FIFO or a device is a script that cannot be
// opened). Before any output is opened, a silent first pass over the
// scripts collects every file the run will read (scripts, INCLUDEd scripts,
// sound files); an output that would write over one of them is refused.
// Outputs are written under temporary names beside them and renamed into
// place only when the run ends with status 0: a run that fails or is
// interrupted leaves no new empty or partial file, and an older output stays
// as it was.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "convert.h"
#include "kit/outputclash.h"
#include "kit/pendingoutput.h"
#include "kit/regularfile.h"
#include "modload.h"

namespace toneshift {
namespace {

constexpr char kBell = 7;
constexpr size_t kLineChars = 255;

// Libraries bound by file name at start; freed at the end.
struct Libraries {
    kit::ModuleHandle tonecask = nullptr, nibblecraft = nullptr;
    Library entries;
    ~Libraries()
    {
        kit::moduleClose(nibblecraft);
        kit::moduleClose(tonecask);
    }
    bool bind()
    {
        bool ok = true;
        auto take = [&](kit::ModuleHandle module, auto& slot, const char* name) {
            slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(
                module ? kit::moduleSymbol(module, name) : nullptr);
            ok = ok && slot != nullptr;
        };
        tonecask = kit::moduleOpen("libtonecask.so");
        ok = tonecask != nullptr;
        take(tonecask, entries.getSoundInfo, "getSoundInfo");
        take(tonecask, entries.getSoundSamples, "getSoundSamples");
        take(tonecask, entries.getSoundAnnouncedSamples, "getSoundAnnouncedSamples");
        nibblecraft = kit::moduleOpen("libnibblecraft.so");
        ok = ok && nibblecraft != nullptr;
        take(nibblecraft, entries.encode, "encode");
        take(nibblecraft, entries.getBytesForAdpcmBuffer, "getBytesForAdpcmBuffer");
        take(nibblecraft, entries.getBytesForAdpcmSamples, "getBytesForAdpcmSamples");
        take(nibblecraft, entries.getNibbleAddress, "getNibbleAddress");
        take(nibblecraft, entries.getLoopContext, "getLoopContext");
        return ok;
    }
};

std::string toBackslash(std::string p)
{
    for (char& ch : p)
        if (ch == '/')
            ch = '\\';
    return p;
}

std::string upper(std::string s)
{
    for (char& ch : s)
        ch = char(std::toupper(static_cast<unsigned char>(ch)));
    return s;
}

int32_t toInt(const char* s)
{
    return int32_t(std::strtoll(s, nullptr, 10));
}

// Tokens of one line, split at blanks, commas, tabs and newlines.
class Tokens {
public:
    explicit Tokens(const std::string& line) : text_(line) {}
    // The next token, or nullptr at the end of the line.
    const char* next()
    {
        while (pos_ < text_.size() && isDelimiter(text_[pos_]))
            ++pos_;
        if (pos_ >= text_.size() || text_[pos_] == '\0')
            return nullptr;
        const size_t start = pos_;
        while (pos_ < text_.size() && text_[pos_] != '\0' && !isDelimiter(text_[pos_]))
            ++pos_;
        current_.assign(text_, start, pos_ - start);
        // Step over the delimiter that ended the token, as a C tokenizer
        // does when it cuts the line there.
        if (pos_ < text_.size() && text_[pos_] != '\0')
            ++pos_;
        return current_.c_str();
    }
    // What follows the delimiter that ended the last token, blanks and all.
    std::string rest() const
    {
        size_t end = text_.find('\0', pos_);
        return text_.substr(pos_, end == std::string::npos ? std::string::npos : end - pos_);
    }

private:
    static bool isDelimiter(char ch) { return ch == ' ' || ch == ',' || ch == '\t' || ch == '\n'; }
    std::string text_;
    size_t pos_ = 0;
    std::string current_;
};

struct FileId {
    dev_t dev;
    ino_t ino;
};

// A file the run reads, and what it is for messages.
struct InputFile {
    std::string path;
    const char* kind;
};

class Interpreter {
public:
    explicit Interpreter(Converter& c) : conv_(c) {}
    // A silent pass: converts nothing, writes nothing, prints nothing, and
    // lists every file the run would read.
    explicit Interpreter(Converter& c, std::vector<InputFile>& inputs) : conv_(c), inputs_(&inputs) {}

    // Runs one script; false when it cannot be opened or read.
    bool runScript(const std::string& path);

    int lineNumber = 1;

private:
    void interpretLine(const std::string& line);
    // Takes a statement's argument: nullptr (and the message) when it is
    // missing or is a comment.
    const char* argument(Tokens& t, const char* statement, bool& lineEnds);
    std::string resolve(const char* path) const;
    void include(const std::string& path);
    void end(Tokens& t, bool& lineEnds);
    void say(const char* format, ...) __attribute__((format(printf, 2, 3)));

    Converter& conv_;
    std::vector<InputFile>* inputs_ = nullptr;
    bool blockEnded_ = true;
    std::string path_;
    SoundRecord sound_;
    std::vector<FileId> running_;  // the scripts being run, outermost first
};

// One line as a text-mode read of at most kLineChars characters gives it
// ("\r\n" reads as "\n"); false at the end of the file or on a read error.
bool readLine(FILE* f, std::string& line)
{
    line.clear();
    int ch = 0;
    while (line.size() < kLineChars && (ch = std::getc(f)) != EOF) {
        if (ch == '\r') {
            int after = std::getc(f);
            if (after == '\n')
                ch = '\n';
            else if (after != EOF)
                std::ungetc(after, f);
        }
        line += char(ch);
        if (ch == '\n')
            break;
    }
    if (std::ferror(f))
        return false;
    return !line.empty();
}

void Interpreter::say(const char* format, ...)
{
    if (inputs_)
        return;
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
}

bool Interpreter::runScript(const std::string& path)
{
    if (inputs_)
        inputs_->push_back({path, "script"});
    FILE* f = kit::openRegularStream(path.c_str(), "r");
    if (!f) {
        say("%c\nError, cannot open %s for reading!!!\n", kBell, path.c_str());
        return false;
    }
    struct stat st;
    const bool known = fstat(fileno(f), &st) == 0;
    if (known)
        running_.push_back({st.st_dev, st.st_ino});
    std::string line;
    bool got = true;
    while (got) {
        got = readLine(f, line);
        if (got)
            interpretLine(line);
        ++lineNumber;
    }
    const bool failed = std::ferror(f) != 0;
    if (failed)
        say("%c\n\nError encountered while reading file, line %d!\n", kBell, lineNumber);
    std::fclose(f);
    if (known)
        running_.pop_back();
    return !failed;
}

const char* Interpreter::argument(Tokens& t, const char* statement, bool& lineEnds)
{
    const char* arg = t.next();
    if (arg && arg[0] != ';')
        return arg;
    say("%cError! Incomplete %s statement on line %d.\n", kBell, statement, lineNumber);
    // A comment stays a comment: its words are not read as statements.
    lineEnds = true;
    return nullptr;
}

std::string Interpreter::resolve(const char* path) const
{
    std::string p = toBackslash(path);
    if (p.find(':') != std::string::npos || p[0] == '\\' || path_.empty())
        return p;
    return path_ + "\\" + p;
}

void Interpreter::include(const std::string& path)
{
    const std::string host = hostPath(path);
    struct stat st;
    if (stat(host.c_str(), &st) == 0) {
        for (const FileId& id : running_) {
            if (id.dev == st.st_dev && id.ino == st.st_ino) {
                say("%cError! INCLUDE of %s on line %d runs a script that is already running.\n", kBell,
                    host.c_str(), lineNumber);
                return;
            }
        }
    }
    const int saved = lineNumber;
    lineNumber = 1;
    runScript(host);
    lineNumber = saved;
}

void Interpreter::end(Tokens& t, bool& lineEnds)
{
    if (blockEnded_)
        say("%cWarning! END statement made prior to BEGIN on line %d.\n", kBell, lineNumber);
    if (inputs_) {
        if (!sound_.path.empty())
            inputs_->push_back({hostPath(sound_.path), "sound file"});
    } else if (convertSound(conv_, sound_) != 0)
        say("%cError! Sound not converted on line %d.\n", kBell, lineNumber);
    say(".");
    if (const char* after = t.next()) {
        if (after[0] == ';')
            lineEnds = true;
        else
            say("%cWarning! Unexpected token \"%s\" after END statement on line %d.\n", kBell, after, lineNumber);
    }
    blockEnded_ = true;
}

void Interpreter::interpretLine(const std::string& line)
{
    Tokens t(line);
    bool lineEnds = false;
    while (!lineEnds) {
        const char* token = t.next();
        if (!token || token[0] == ';')
            return;
        const std::string keyword = upper(token);
        if (keyword == "PATH") {
            if (const char* arg = argument(t, "PATH", lineEnds))
                path_ = toBackslash(arg);
        } else if (keyword == "BEGIN") {
            if (const char* arg = argument(t, "BEGIN", lineEnds)) {
                if (!blockEnded_)
                    say("%cWarning! BEGIN statement made prior to END on line %d.\n", kBell, lineNumber);
                sound_ = SoundRecord{};
                sound_.name = arg;
                blockEnded_ = false;
            }
        } else if (keyword == "FILE") {
            if (const char* arg = argument(t, "FILE", lineEnds))
                sound_.path = resolve(arg);
        } else if (keyword == "OUTPUT" || keyword == "MIX") {
            const bool output = keyword == "OUTPUT";
            if (const char* arg = argument(t, output ? "OUTPUT" : "MIX", lineEnds)) {
                const std::string value = upper(arg);
                static const char* const outputs[] = {"ADPCM", "8BIT", "16BIT"};
                static const char* const mixes[] = {"COMBINE", "LEFT", "RIGHT"};
                const char* const* names = output ? outputs : mixes;
                int32_t chosen = kUnset;
                for (int32_t i = 0; i < 3; ++i)
                    if (value == names[i])
                        chosen = i;
                if (chosen == kUnset)
                    say("%cWarning! Invalid token \"%s\" on line %d.\n", kBell, value.c_str(), lineNumber);
                else
                    (output ? sound_.outputType : sound_.mix) = chosen;
            }
        } else if (keyword == "SAMPLERATE") {
            if (const char* arg = argument(t, "SAMPLERATE", lineEnds))
                sound_.sampleRate = toInt(arg);
        } else if (keyword == "LOOP") {
            const char* start = argument(t, "LOOP", lineEnds);
            if (start) {
                const int32_t first = toInt(start);
                if (const char* last = argument(t, "LOOP", lineEnds)) {
                    sound_.loopStart = first;
                    sound_.loopEnd = toInt(last);
                }
            }
        } else if (keyword == "COMMENT") {
            std::string text = "//  " + t.rest();
            if (text.back() != '\n')
                text += '\n';
            if (!inputs_)
                conv_.header.write(text.data(), text.size());
            return;
        } else if (keyword == "END") {
            end(t, lineEnds);
        } else if (keyword == "INCLUDE") {
            if (const char* arg = argument(t, "INCLUDE", lineEnds))
                include(resolve(arg));
        } else {
            say("%c\nWarning unknown token \"%s\" on line number %d!!!\n", kBell, keyword.c_str(), lineNumber);
        }
    }
}

void printUsage()
{
    static const char* const lines[] = {
        "Usage:\n\n",
        "TONESHIFT <inputfile> [-option]\n",
        "Where:\n",
        "   <scriptfile>.......Script file (required)\n\n",
        "Options are:\n",
        "   -a.................Default output to ADPCM\n",
        "   -w.................Default output to 16bit PCM\n",
        "   -b.................Default output to 8bit PCM\n",
        "   -h.................This help text.\n",
        "\n\n",
        "This tool generates data files for AX SP library.\n",
        "\n",
    };
    for (const char* line : lines)
        std::fputs(line, stdout);
}

// An option is '-' or '\\' and a letter; on this host a word that begins
// with '/' is an option only when it is '/' and one letter, so that
// absolute script paths can be given.
bool isOption(const char* a)
{
    if (a[0] == '-' || a[0] == '\\')
        return true;
    return a[0] == '/' && a[1] != '\0' && a[2] == '\0';
}

bool parseArgs(int argc, char** argv, std::string& script, int32_t& defaultOutput)
{
    if (argc < 2) {
        std::printf("\nERROR: Missing parameter\n\n");
        return false;
    }
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (a[0] == '?')
            return false;
        if (!isOption(a)) {
            script = a;
            continue;
        }
        switch (std::tolower(static_cast<unsigned char>(a[1]))) {
        case 'a':
            defaultOutput = kOutputAdpcm;
            break;
        case 'b':
            defaultOutput = kOutput8Bit;
            break;
        case 'w':
            defaultOutput = kOutput16Bit;
            break;
        case 'h':
            return false;
        default:
            std::printf("\n%cERROR: Unknown switch '%c'\n\n", kBell, a[1]);
            return false;
        }
    }
    if (script.empty()) {
        std::printf("\nERROR: No input file specified!\n\n");
        return false;
    }
    return true;
}

const char* const kExtensions[3] = {".h", ".spt", ".spd"};

// False (with the message) when an output would write over a file the run
// reads: opening it would empty that file before it is read.
bool outputsSpareInputs(const std::vector<InputFile>& inputs, const std::string& base)
{
    for (const char* ext : kExtensions) {
        for (const InputFile& input : inputs) {
            if (kit::sameFileOrPath(base + ext, input.path)) {
                std::printf("Error: Can't open %s%s, it is the %s %s\n", base.c_str(), ext, input.kind,
                            input.path.c_str());
                return false;
            }
        }
    }
    return true;
}

// Opens the three outputs (under temporary names, see kit/pendingoutput.h);
// false (with the messages) when any cannot be opened, after closing and
// removing those that could.
bool openOutputs(Converter& c, const std::string& base, kit::PendingOutputs& pending)
{
    OutFile* files[3] = {&c.header, &c.table, &c.data};
    const char* modes[3] = {"w", "wb", "wb"};
    bool opened[3];
    for (int i = 0; i < 3; ++i) {
        files[i]->f = pending.openStream(base + kExtensions[i], modes[i]);
        opened[i] = files[i]->f != nullptr;
    }
    if (opened[0] && opened[1] && opened[2])
        return true;
    closeOutputs(c);
    pending.discard();
    for (int i = 0; i < 3; ++i)
        if (!opened[i])
            std::printf("Error: Can't open %s%s\n", base.c_str(), kExtensions[i]);
    return false;
}

// Closes the outputs and, when the run succeeded and every output was
// written in full, puts them in place; otherwise removes them. False (with
// a message per file) when an output was not written in full or could not
// be put in place.
bool finish(Converter& c, const std::string& base, kit::PendingOutputs& pending, bool succeeded)
{
    const bool closed = closeOutputs(c);
    const OutFile* files[3] = {&c.header, &c.table, &c.data};
    for (int i = 0; i < 3; ++i)
        if (!closed && files[i]->failed)
            std::printf("Error: Can't write %s%s\n", base.c_str(), kExtensions[i]);
    if (succeeded && closed) {
        if (pending.commit())
            return true;
        std::printf("Error: Can't write %s\n", pending.failedName().c_str());
        return false;
    }
    pending.discard();
    return closed;
}

int run(int argc, char** argv)
{
    std::printf("\n");
    std::printf("toneshift.exe v1.2\n");
    std::printf("Sound converter for Marvesk AX sound player.\n");
    std::printf("\n");

    std::string script;
    Converter conv;
    if (!parseArgs(argc, argv, script, conv.defaultOutput)) {
        printUsage();
        return 1;
    }

    std::string base = toBackslash(script);
    if (size_t dot = base.rfind('.'); dot != std::string::npos)
        base.erase(dot);
    base = hostPath(base);
    std::vector<InputFile> inputs;
    {
        Converter silent;
        Interpreter(silent, inputs).runScript(script);
    }
    kit::PendingOutputs pending;
    if (!outputsSpareInputs(inputs, base) || !openOutputs(conv, base, pending))
        return 1;
    Interpreter interpreter(conv);
    Libraries libraries;
    if (!libraries.bind()) {
        std::printf("\n%cError loading DLL\n", kBell);
        finish(conv, base, pending, false);
        return 1;
    }
    conv.lib = &libraries.entries;

    const bool read = interpreter.runScript(script);
    std::printf("\n");
    const bool written = finish(conv, base, pending, read);
    return read && written ? 0 : 1;
}

} // namespace
} // namespace toneshift

int main(int argc, char** argv)
{
    int status = toneshift::run(argc, argv);
    if (std::fflush(stdout) != 0)
        status = 1;
    return status;
}
