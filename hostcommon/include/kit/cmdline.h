// Small helpers the kit's command-line programs share.
#ifndef KIT_CMDLINE_H
#define KIT_CMDLINE_H

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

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

// "-h" and "--help" ask for the usage (on standard output, status 0).
inline bool isHelpRequest(const char* arg)
{
    return std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0;
}

// What the usage shows of one command: its name, its arguments and what it
// does, lines joined by '\n'.
struct CommandHelp {
    std::string_view name;
    std::string_view arguments;
    std::string_view help;
};

// One row per command, "  name arguments" and the help beside it; the help
// column is the same for every row, so the table reads as one.
inline void printCommands(std::FILE* out, std::span<const CommandHelp> commands)
{
    size_t width = 0;
    for (const CommandHelp& c : commands) {
        size_t w = c.name.size() + (c.arguments.empty() ? 0 : 1 + c.arguments.size());
        if (w > width) width = w;
    }
    const std::string indent(2 + width + 2, ' ');
    for (const CommandHelp& c : commands) {
        std::string row = "  " + std::string(c.name);
        if (!c.arguments.empty()) row += " " + std::string(c.arguments);
        row.resize(indent.size(), ' ');
        std::string_view help = c.help;
        for (bool first = true; first || !help.empty(); first = false) {
            size_t end = help.find('\n');
            std::string_view line = help.substr(0, end);
            std::fprintf(out, "%s%.*s\n", first ? row.c_str() : indent.c_str(), int(line.size()), line.data());
            help = end == std::string_view::npos ? std::string_view{} : help.substr(end + 1);
        }
    }
}

}  // namespace kit

#endif
