// Disc file-system table routines: a host copy of the console disc
// library's walks over the table, with its names and messages. The table
// comes from the packed data, so ValidateFst must accept it before the
// walks run: they rely on parents lying before their children and on
// "next" indices that stay inside the parent's subtree.
#include "crateline.h"

#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "kit/byteorder.h"

namespace {
// The table in use, shared by the walks below and set by DVDFstSetup. It is borrowed, not copied,
// and FstName hands out pointers into it, so the caller's memory must outlive both.
const uint8_t* gTable = nullptr;
uint32_t gCount = 0;
const char* gStrings = nullptr;
// The folder where relative paths start. It is only ever set to 0 here, so they start at the root.
uint32_t gCurrentDir = 0;

// Copies the 12 bytes out, so the table needs no alignment. The index is not checked: callers must
// keep it below gCount.
FstEntry Entry(uint32_t i)
{
    FstEntry e;
    std::memcpy(&e, gTable + size_t(i) * sizeof e, sizeof e);
    return e;
}
bool IsSeparator(char c) { return c == '/' || c == '\\'; }
char Fold(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
}

bool FstIsDir(uint32_t i) { return Entry(i).isDir(); }
uint32_t FstNameOffset(uint32_t i) { return Entry(i).nameOffset(); }
uint32_t FstWord1(uint32_t i) { return Entry(i).word1; }
uint32_t FstWord2(uint32_t i) { return Entry(i).word2; }
const char* FstName(uint32_t i) { return gStrings + FstNameOffset(i); }
uint32_t FstCount() { return gCount; }

void DVDFstSetup(const void* table)
{
    gTable = static_cast<const uint8_t*>(table);
    if (!gTable) return;
    // gTable must be set first, since FstWord2 reads through it. The names begin right behind the
    // entries, so 3 entries put them at byte 36.
    gCount = FstWord2(0);
    gStrings = reinterpret_cast<const char*>(gTable) + size_t(gCount) * sizeof(FstEntry);
    gCurrentDir = 0;
}

bool ValidateFst(const void* table, uint64_t length)
{
    if (!table) return false;
    const std::span<const uint8_t> bytes(static_cast<const uint8_t*>(table), size_t(length));
    FstEntry root;
    if (!kit::readRecord(bytes, 0, root)) return false;
    const uint64_t count = root.word2;
    // Worked out in 64 bits, where a 32-bit count times 12 cannot wrap. With a length of 50, a
    // count of 3 takes 36 bytes and leaves 14 for names; a count of 5 needs 60 and is refused.
    if (count < 1 || count * sizeof(FstEntry) > length || !root.isDir()) return false;
    const uint64_t stringsSize = length - count * sizeof(FstEntry);
    auto* strings = reinterpret_cast<const char*>(bytes.data() + count * sizeof(FstEntry));
    // Every entry lies inside the table now: count entries fit in length.
    auto entry = [&](uint64_t i) {
        FstEntry e;
        kit::readRecord(bytes, i * sizeof e, e);
        return e;
    };
    for (uint64_t i = 1; i < count; ++i) {
        const FstEntry e = entry(i);
        const uint64_t nameOffset = e.nameOffset();
        // The name must start and end inside the string area, because later walks read it up to
        // its NUL.
        if (nameOffset >= stringsSize ||
            !std::memchr(strings + nameOffset, '\0', size_t(stringsSize - nameOffset)))
            return false;
        if (!e.isDir()) continue;
        const uint64_t parent = e.word1;
        const uint64_t next = e.word2;
        // The parent lies earlier, so its own fields have already been checked. A next above i
        // makes every step over a folder move forward, and the parent's next caps it.
        if (parent >= i || !entry(parent).isDir()) return false;
        if (next <= i || next > entry(parent).word2) return false;
    }
    return true;
}

// Adds no NUL. A result of n can mean that the name was cut short.
uint32_t DVDCopyName(char* dest, const char* name, uint32_t n)
{
    uint32_t i = 0;
    for (; i < n && name[i] != '\0'; ++i) dest[i] = name[i];
    return i;
}

// Looks backwards for the nearest folder whose next lies beyond the entry, which also works for
// files, as their word1 is a disc offset and not a parent. For file 3, with root next 4 and folder
// 1 next 3, folder 1 is passed over and the root is returned.
uint32_t DVDFindParentDir(uint32_t entry)
{
    uint32_t i = entry;
    while (i > 0) {
        --i;
        if (FstIsDir(i) && FstWord2(i) > entry) return i;
    }
    return 0;
}

// Expects a folder, since it climbs through word1. The result has no NUL and stops at maxlen, so
// callers must test the room left; the root gives length 0.
uint32_t DVDBuildPath(uint32_t entry, char* buffer, uint32_t maxlen)
{
    // Walked from the root down without recursion: a crafted table may nest
    // deeper than the stack would allow, though every level adds a '/'.
    std::vector<uint32_t> chain;
    for (uint32_t e = entry; e != 0; e = FstWord1(e)) {
        chain.push_back(e);
        if (FstWord1(e) >= e) break;   // parents always come first
    }
    uint32_t written = 0;
    for (auto it = chain.rbegin(); it != chain.rend() && written < maxlen; ++it) {
        buffer[written++] = '/';
        if (written >= maxlen) break;
        written += DVDCopyName(buffer + written, FstName(*it), maxlen - written);
    }
    return written;
}

int DVDConvertEntrynumToPath(int32_t entry, char* buffer, uint32_t maxlen)
{
    if (entry < 0 || uint32_t(entry) >= gCount) {
        fprintf(stderr, "DVDConvertEntrynumToPath: specified entrynum(%d) is out of range  ", entry);
        exit(1);
    }
    if (maxlen < 2)
        fprintf(stderr, "DVDConvertEntrynumToPath: maxlen should be more than 1 (%u is specified)", maxlen);
    uint32_t e = uint32_t(entry);
    if (FstIsDir(e)) {
        uint32_t written = DVDBuildPath(e, buffer, maxlen);
        // Both the closing '/' and the NUL need room: "/a" has length 2 and needs a maxlen of 4.
        if (written + 1 >= maxlen) Fail("Path is too long\n");
        buffer[written] = '/';
        buffer[written + 1] = '\0';
        return 1;
    }
    uint32_t written = DVDBuildPath(DVDFindParentDir(e), buffer, maxlen);
    const char* name = FstName(e);
    size_t nameLength = std::strlen(name);
    if (written + 2 + nameLength > maxlen) Fail("Path is too long\n");
    buffer[written] = '/';
    std::memcpy(buffer + written + 1, name, nameLength + 1);
    return 1;
}

// component may run on into the rest of a path, while name is one whole table name. ASCII case is
// ignored: "ab/c" matches "AB" but neither "a" nor "abc".
int DVDNameMatch(const char* component, const char* name)
{
    size_t i = 0;
    for (; name[i] != '\0'; ++i) {
        if (component[i] == '\0' || Fold(component[i]) != Fold(name[i])) return 0;
    }
    return (component[i] == '\0' || IsSeparator(component[i])) ? 1 : 0;
}

// Returns -1 when a component is not found. A component followed by a separator must be a folder,
// so "a/" never finds a file named a.
int32_t DVDConvertPathToEntrynum(const char* path)
{
    if (!path) {
        fprintf(stderr, "DVDConvertPathToEntrynum(): null pointer is specified  ");
        exit(1);
    }
    uint32_t current = gCurrentDir;
    const char* p = path;
    for (;;) {
        if (*p == '\0') return int32_t(current);
        if (IsSeparator(*p)) {
            current = 0;
            ++p;
            continue;
        }
        if (p[0] == '.' && (p[1] == '\0' || IsSeparator(p[1]))) {
            if (p[1] == '\0') return int32_t(current);
            p += 2;
            continue;
        }
        if (p[0] == '.' && p[1] == '.' && (p[2] == '\0' || IsSeparator(p[2]))) {
            // The root is its own parent.
            current = current == 0 ? 0 : FstWord1(current);
            if (p[2] == '\0') return int32_t(current);
            p += 3;
            continue;
        }
        const char* end = p;
        while (*end != '\0' && !IsSeparator(*end)) ++end;
        const bool more = *end != '\0';
        uint32_t found = 0;
        bool matched = false;
        for (uint32_t i = current + 1; i < FstWord2(current);) {
            bool dir = FstIsDir(i);
            if ((dir || !more) && DVDNameMatch(p, FstName(i))) {
                found = i;
                matched = true;
                break;
            }
            // Jumping to a folder's next skips its whole subtree, so only direct children are
            // compared.
            i = dir ? FstWord2(i) : i + 1;
        }
        if (!matched) return -1;
        if (!more) return int32_t(found);
        // Only a folder can match while more is set, so word1 and word2 of current remain a parent
        // and a next index.
        current = found;
        p = end + 1;
    }
}

int DVDOpen(const char* path, DVDFileInfo* fileInfo)
{
    if (!path) {
        fprintf(stderr, "DVDOpen(): null pointer is specified to file name  ");
        exit(1);
    }
    if (!fileInfo) {
        fprintf(stderr, "DVDOpen(): null pointer is specified to file info address  ");
        exit(1);
    }
    int32_t entry = DVDConvertPathToEntrynum(path);
    if (entry < 0) {
        fprintf(stderr, "Warning: DVDOpen(): file '%s' was not found.\n", path);
        return 0;
    }
    if (FstIsDir(uint32_t(entry))) {
        fprintf(stderr, "DVDOpen(): directory '%s' is specified as a filename  ", path);
        exit(1);
    }
    // These words are an offset and a length only for a file, which is why folders are turned away
    // above.
    fileInfo->startAddr = FstWord1(uint32_t(entry));
    fileInfo->length = FstWord2(uint32_t(entry));
    fileInfo->callback = nullptr;
    fileInfo->cb.state = 0;
    return 1;
}

int DVDOpendir(const char* path, FstDirCursor* cursor)
{
    if (!path) {
        fprintf(stderr, "DVDOpendir(): null pointer is specified to directory name  ");
        exit(1);
    }
    int32_t entry = DVDConvertPathToEntrynum(path);
    if (entry < 0) return 0;
    if (!FstIsDir(uint32_t(entry))) {
        fprintf(stderr, "DVDOpendir(): file '%s' is specified as a directory name  ", path);
        exit(1);
    }
    cursor->entry = uint32_t(entry);
    cursor->position = uint32_t(entry) + 1;
    cursor->end = FstWord2(uint32_t(entry));
    return 1;
}

// Yields direct children only. In a folder at 1 with next 5, holding a folder at 2 with next 4,
// the calls give 2, then 4, then return 0 and leave item unchanged.
int DVDNextDirEntry(FstDirCursor* cursor, FstDirItem* item)
{
    uint32_t pos = cursor->position;
    if (pos <= cursor->entry || pos >= cursor->end) return 0;
    item->entry = pos;
    item->isDirectory = FstIsDir(pos) ? 1 : 0;
    item->name = FstName(pos);
    cursor->position = item->isDirectory ? FstWord2(pos) : pos + 1;
    return 1;
}

// A cursor holds only indices, so there is nothing to release.
int DVDEndDir(FstDirCursor*)
{
    return 1;
}
