// Disc layout list reader. See crateline.h for the format. A last line
// without a line end is taken like any other.
#include "crateline.h"

#include <cctype>
#include <cstring>
#include <memory>

namespace {
const char* Prog() { return gState.programName.c_str(); }
bool IsLineEnd(char c) { return c == '\r' || c == '\n'; }
}

// Returns 0 at the end of the text and leaves line as it was. Position stops on the line end, and
// the next call skips the whole run of CR and LF, so CR LF counts once and blank lines vanish.
int NextDlfLine(DlfLineReader& reader, std::string& line)
{
    const std::string_view text = reader.text;
    size_t pos = reader.position;
    while (pos < text.size() && IsLineEnd(text[pos])) ++pos;
    if (pos >= text.size()) {
        reader.position = pos;
        return 0;
    }
    size_t end = pos;
    while (end < text.size() && !IsLineEnd(text[end])) ++end;
    // Exactly 1023 characters still pass. ReadDlf relies on this limit to fit a name and its NUL
    // into the 1024 bytes of DlfEntry::name.
    if (end - pos > kDlfLineMax)
        Fail("%s: Wrong dlf file format, a line is longer than %zu characters\n", Prog(), kDlfLineMax);
    line.assign(text.substr(pos, end - pos));
    reader.position = end;
    return 1;
}

// Writes *value only on success. "0x1F" gives 31, "010" gives 8 and "12 " gives 12, while "09",
// "0x" and "12z" are refused.
bool ParseDlfOffset(std::string_view text, uint32_t* value)
{
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    unsigned base = 10;
    if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        base = 16;
        i += 2;
    } else if (i < text.size() && text[i] == '0') {
        // The leading 0 is not skipped, so a plain "0" still has one digit to count.
        base = 8;
    }
    uint64_t v = 0;
    size_t digits = 0;
    for (; i < text.size(); ++i, ++digits) {
        char c = text[i];
        unsigned d;
        if (c >= '0' && c <= '9') d = unsigned(c - '0');
        else if (c >= 'a' && c <= 'f') d = unsigned(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') d = unsigned(c - 'A' + 10);
        else break;
        if (d >= base) return false;
        v = v * base + d;
        // Checked after each digit: v is at most 0xFFFFFFFF before a step, so v * 16 + 15 cannot
        // overflow 64 bits.
        if (v > 0xFFFFFFFFu) return false;
    }
    if (digits == 0) return false;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i != text.size()) return false;
    *value = uint32_t(v);
    return true;
}

DlfList* ReadDlf(const char* name)
{
    std::string text = LoadWholeFile(name);
    DlfLineReader reader;
    reader.Set(text);
    std::string line;
    if (!NextDlfLine(reader, line)) line.clear();
    if (line != "v1.00") {
        fprintf(stderr, "%s: Error: Unsupported version of dlf (%s)\n", Prog(), line.c_str());
        Fail("%s: Error: Only v1.00 is supported\n", Prog());
    }
    // Owned until it is whole: nothing is left behind when a line is refused
    // and the refusal is caught rather than ending the process.
    std::unique_ptr<DlfList, void (*)(DlfList*)> list(new DlfList, FreeDlfList);
    // tail points at the link to fill next, so entries keep the file's order without a walk to the
    // end of the list.
    DlfEntry** tail = &list->first;
    uint32_t count = 0;
    while (NextDlfLine(reader, line)) {
        ++count;
        auto entry = std::make_unique<DlfEntry>();
        size_t comma = line.find(',');
        if (comma == std::string::npos || !ParseDlfOffset(std::string_view(line).substr(0, comma), &entry->offset))
            Fail("%s: Wrong dlf file format, offset is wrong\n", Prog());
        if (comma + 1 >= line.size() || line[comma + 1] != '"')
            Fail("%s: Wrong dlf file format, filename is wrong1\n", Prog());
        // The name ends at the first quote after the opening one, so it cannot hold a quote
        // itself. In 0x10,"a.bin" the comma is at 4 and close at 11, so 11 - 4 - 2 = 5 bytes are
        // copied; the zeroed name array supplies the NUL.
        size_t close = line.find('"', comma + 2);
        if (close == std::string::npos)
            Fail("%s: Wrong dlf file format, filename is wrong\n", Prog());
        // A line holds at most 1023 characters, so the name always fits.
        std::memcpy(entry->name, line.data() + comma + 2, close - comma - 2);
        Verbose("name: %s, offset: 0x%08x\n", entry->name, entry->offset);
        *tail = entry.release();
        tail = &(*tail)->next;
    }
    list->count = count;
    return list.release();
}

void FreeDlfList(DlfList* list)
{
    if (!list) return;
    DlfEntry* entry = list->first;
    while (entry) {
        DlfEntry* next = entry->next;
        delete entry;
        entry = next;
    }
    delete list;
}
