// Shared by the BI2 word tools. The BI2 record, bi2.bin at the root of the
// emulation drive, is 8192 bytes of big-endian 32-bit words; a word at byte
// offset n is bytes n to n + 3, most significant first, n any offset.
#ifndef BI2COMMON_H
#define BI2COMMON_H

#include <cstdint>
#include <string>

constexpr uint32_t kBi2Size = 8192;

// The program name: argv[0] after its last '/'.
const char* ProgramNameOf(const char* argv0);

// Reads a whole unsigned 32-bit number: "0x" hexadecimal, a leading 0
// octal, else decimal. With allowNegative a leading '-' gives the two's
// complement. False for anything else (no digits, junk after them, a
// value past 32 bits), so a mistyped number never becomes 0.
bool ParseNumber(const char* text, bool allowNegative, uint32_t* value);

// "<drive>:/bi2.bin"
std::string DrivePath(const std::string& drive);

// The command line both tools share: -v, -d drive, -h and a file option
// (-i or -o), parsed with the system's getopt. Every refusal prints its
// message and the tool's usage text and ends the program with status 1.
struct Bi2Command {
    const char* program = "";
    char fileOption = 'i';
    void (*usage)() = nullptr;
    bool verbose = false;
    bool haveDrive = false;
    bool haveFile = false;
    std::string drive;
    std::string file;
};

// Parses the options; returns the index of the first operand. -h prints
// the usage text and ends with status 0.
int ParseBi2Options(Bi2Command& cmd, int argc, char** argv);
[[noreturn]] void Bi2Refuse(const Bi2Command& cmd, const char* format, ...) __attribute__((format(printf, 2, 3)));
uint32_t Bi2Number(const Bi2Command& cmd, const char* text, bool allowNegative);
// Refuses offsets at or past `limit` with the out-of-range message.
void Bi2CheckOffset(const Bi2Command& cmd, uint32_t offset, uint32_t limit);
// Verbose mode: the banner line naming the tool and the build time.
void Bi2Banner(const Bi2Command& cmd, const char* title);
// The file option's file (warning when -d was given too), else the drive's
// record; refuses when neither was given.
std::string Bi2Path(const Bi2Command& cmd);
[[noreturn]] void SystemError(const char* call);

#endif
