// Small helpers the kit's command-line programs share.
#ifndef KIT_CMDLINE_H
#define KIT_CMDLINE_H

#include <cstdlib>

namespace kit {

// A whole argument read as a number (decimal, 0x hex or 0 octal) within
// [low, high]; false for anything else, with *out untouched.
inline bool parseNumber(const char* text, long long low, long long high, long long* out)
{
    char* end = nullptr;
    long long v = std::strtoll(text, &end, 0);
    if (end == text || *end != '\0' || v < low || v > high) return false;
    *out = v;
    return true;
}

}  // namespace kit

#endif
