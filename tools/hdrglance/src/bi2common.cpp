/*
 * Shared command-line handling for commands that work on a bi2.bin file, found through a drive or
 * named directly. ParseBi2Options fills a Bi2Command from the arguments, and Bi2Path then turns it
 * into a file path, so parsing must come first. Numbers and offsets are checked separately, and
 * bad input ends in Bi2Refuse, which prints the message and the usage and exits with status 1.
 */
#include "bi2common.h"

#include <getopt.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

const char* ProgramNameOf(const char* argv0)
{
    const char* slash = std::strrchr(argv0, '/');
    return slash ? slash + 1 : argv0;
}

bool ParseNumber(const char* text, bool allowNegative, uint32_t* value)
{
    const char* p = text;
    while (*p == ' ' || *p == '\t') ++p;
    bool negative = false;
    // Negation wraps modulo 2^32, so "-1" gives 0xffffffff. Without allowNegative the '-' reaches
    // the digit loop and is refused.
    if (*p == '-' && allowNegative) {
        negative = true;
        ++p;
    }
    unsigned base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    } else if (p[0] == '0') {
        // The leading 0 stays in the text as a digit, so "0" alone parses; "010" gives 8 and "08"
        // is refused.
        base = 8;
    }
    uint64_t v = 0;
    const char* digits = p;
    for (; *p; ++p) {
        unsigned d;
        if (*p >= '0' && *p <= '9') d = unsigned(*p - '0');
        else if (*p >= 'a' && *p <= 'f') d = unsigned(*p - 'a' + 10);
        else if (*p >= 'A' && *p <= 'F') d = unsigned(*p - 'A' + 10);
        else return false;
        if (d >= base) return false;
        v = v * base + d;
        // Testing after each digit keeps v within 32 bits, so the next multiplication cannot
        // overflow 64.
        if (v > 0xFFFFFFFFu) return false;
    }
    // Refuses text without digits, such as "" or "0x".
    if (p == digits) return false;
    *value = negative ? uint32_t(0u - uint32_t(v)) : uint32_t(v);
    return true;
}

std::string DrivePath(const std::string& drive)
{
    return drive + ":/bi2.bin";
}

void Bi2Refuse(const Bi2Command& cmd, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    cmd.usage();
    exit(1);
}

int ParseBi2Options(Bi2Command& cmd, int argc, char** argv)
{
    // The file option's letter varies by command; v, d or h would be caught by another branch
    // below.
    const char optstring[] = {'v', 'd', ':', 'h', cmd.fileOption, ':', '\0'};
    int c;
    while ((c = getopt(argc, argv, optstring)) != -1) {
        if (c == 'v') {
            cmd.verbose = true;
        } else if (c == 'd') {
            cmd.drive = optarg;
            cmd.haveDrive = true;
        } else if (c == cmd.fileOption) {
            cmd.file = optarg;
            cmd.haveFile = true;
        } else if (c == 'h') {
            cmd.usage();
            exit(0);
        } else {
            // '?' after getopt's own complaint.
            Bi2Refuse(cmd, "%s: ERROR:-%c No such option\n", cmd.program, c);
        }
    }
    return optind;
}

uint32_t Bi2Number(const Bi2Command& cmd, const char* text, bool allowNegative)
{
    uint32_t v;
    // Bi2Refuse does not return, so v is set below.
    if (!ParseNumber(text, allowNegative, &v)) Bi2Refuse(cmd, "%s: ERROR: %s is not a number\n", cmd.program, text);
    return v;
}

void Bi2CheckOffset(const Bi2Command& cmd, uint32_t offset, uint32_t limit)
{
    // Signed, as the message has always shown it: 0xffffffff reads -1.
    if (offset >= limit)
        Bi2Refuse(cmd, "%s: Specified offset %d(0x%04x) is out of range. Need to be less than %d(0x%04x)\n",
                  cmd.program, int32_t(offset), offset, int32_t(limit), limit);
}

void Bi2Banner(const Bi2Command& cmd, const char* title)
{
    if (!cmd.verbose) return;
    fprintf(stderr, "%s (C) Veltrano. All rights reserved.\n", title);
    fprintf(stderr, "Built : %s %s\n", __DATE__, __TIME__);
}

std::string Bi2Path(const Bi2Command& cmd)
{
    const char f = cmd.fileOption;
    if (cmd.haveFile) {
        if (cmd.haveDrive)
            fprintf(stderr, "%s: WARNING:-d and -%c are specified at the same time. Ignore -d\n", cmd.program, f);
        return cmd.file;
    }
    if (!cmd.haveDrive)
        Bi2Refuse(cmd, "%s: ERROR:You need to specify -d option when you don't use -%c option\n", cmd.program, f);
    return DrivePath(cmd.drive);
}

void SystemError(const char* call)
{
    // perror reads errno, so call this straight after the failure.
    perror(call);
    exit(1);
}
