// crateline: disc layout lists (dlf), packed disc data (dpf) and the disc
// file-system table (FST).
//
// dlf: a text file. Line 1 is exactly "v1.00"; every further non-empty line
// is `offset,"name"`, the offset unsigned 32-bit with C base prefixes, the
// name relative to the dlf's folder (or absolute); an empty name is a gap.
// Lines end at CR, LF or CR LF and hold at most 1023 characters.
//
// dpf: every word is a little-endian u32. A 32-byte header (magic
// 0x23FC3E86, reserved, extraOffset, extraSize, itemOffset, itemCount,
// dataAreaOffset, reserved), the item table (16 bytes per item: disc offset,
// data offset relative to the data area, length, flags with bit 0 = gap),
// then the files' bytes back to back in item order. Our writer never makes
// the extra area; the reader takes the table and data positions from the
// header after checking that they fit the file.
//
// FST: 12-byte big-endian entries (flag u8, name offset u24, file offset or
// parent index, length or "next" index), entry 0 the root whose "next" is
// the entry count, followed by the NUL-terminated names.
#ifndef CRATELINE_H
#define CRATELINE_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "kit/byteorder.h"
#include "kit/pendingoutput.h"

// ---- process-wide state -------------------------------------------------

constexpr size_t kNameBufSize = 288;     // command-line names: 287 characters
constexpr size_t kDlfLineMax = 1023;     // characters of one dlf line
constexpr size_t kDirPathMax = 259;      // folder part handed to ChdirToFileDir

struct CratelineState {
    std::string programName;
    bool verbose = false;
    bool unpack = false;
    bool haveDlf = false;
    std::string dlfName;
    bool haveExtractDir = false;
    std::string extractDir;
    std::string dpfName;
};

extern CratelineState gState;

// Prints the message (with the program name substituted for the first %s
// by the caller) on standard error and ends the program with status 1.
[[noreturn]] void Fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Verbose(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Usage();

// ---- shared file routines ----------------------------------------------

FILE* OpenWrite(const char* name);
FILE* OpenRead(const char* name);
// Closes an output file, treating a failed flush as a failed write.
void CloseWritten(FILE* file);
std::string LoadWholeFile(const char* name);
void* AllocZeroed(size_t n);
void* AllocCopyBuffer(uint64_t n, uint64_t* got);
uint64_t FileSize(FILE* file);
void CopyRange(FILE* in, uint64_t inOffset, FILE* out, uint64_t outOffset, uint64_t n);
void ReadAt(FILE* file, void* buffer, uint64_t n, uint64_t offset);
void ChdirToFileDir(const char* path);
std::string StripExtension(std::string_view name);
std::string PathTail(std::string_view path);

// ---- dlf ----------------------------------------------------------------

struct DlfEntry {
    DlfEntry* next = nullptr;
    char name[1024] = {};
    uint32_t offset = 0;
};

struct DlfList {
    DlfEntry* first = nullptr;
    uint32_t count = 0;
};

// Line reader over a loaded text: copies the next non-empty line.
struct DlfLineReader {
    std::string_view text;
    size_t position = 0;
    void Set(std::string_view t) { text = t; position = 0; }
};
int NextDlfLine(DlfLineReader& reader, std::string& line);

// Reads a dlf offset: base prefixes, leading blanks, nothing else before
// the comma. False when the text is not one whole 32-bit number.
bool ParseDlfOffset(std::string_view text, uint32_t* value);

DlfList* ReadDlf(const char* name);
void FreeDlfList(DlfList* list);

// ---- dpf ----------------------------------------------------------------

constexpr uint32_t kDpfMagic = 0x23FC3E86;
constexpr uint32_t kDpfHeaderSize = 32;
constexpr uint32_t kDpfItemSize = 16;
constexpr uint32_t kDpfGapFlag = 1;

// The dpf header and an item of its table, as they lie in the file.
struct DpfHeader {
    kit::Le32 magic;
    kit::Le32 reserved1;
    kit::Le32 extraOffset;
    kit::Le32 extraSize;
    kit::Le32 itemOffset;
    kit::Le32 itemCount;
    kit::Le32 dataAreaOffset;
    kit::Le32 reserved2;
};
static_assert(sizeof(DpfHeader) == kDpfHeaderSize && kit::kIsFileRecord<DpfHeader>);

struct DpfItem {
    kit::Le32 discOffset;
    kit::Le32 dataOffset;   // from the start of the data area
    kit::Le32 length;
    kit::Le32 flags;        // kDpfGapFlag
};
static_assert(sizeof(DpfItem) == kDpfItemSize && kit::kIsFileRecord<DpfItem>);

void InitDpfHeader(DpfHeader* header, uint32_t extraSize, uint32_t itemCount);
void SetDpfItem(DpfItem* item, uint32_t discOffset, uint32_t dataOffset, uint32_t length, uint32_t flags);

void PackDpf(const char* dlfName, const char* dpfName);

// The folder tree an unpack writes into: see extracttree.cpp. Paths are
// relative to the extraction folder, '/'-separated; a folder's path ends in
// '/'.
class ExtractTree {
public:
    // Opens the extraction folder (never through a link); ends the run
    // when it cannot.
    explicit ExtractTree(const std::string& root);
    ~ExtractTree();
    ExtractTree(const ExtractTree&) = delete;
    ExtractTree& operator=(const ExtractTree&) = delete;

    // NameTaken: the name cannot be created for a reason it causes itself
    // (taken, a link or a file on the way, too long); other failures end
    // the run.
    enum class Result { Done, NameTaken };
    // Starts a new file (never over an existing one) with the folders on
    // its way: *fd is open for writing, on Done, on a temporary file
    // beside it, which FinishFile renames to the name once the caller has
    // written and closed it. Until then a failed or interrupted run removes
    // it (kit/pendingoutput.h), so no item is ever left cut short under its
    // name.
    Result CreateFile(const std::string& relative, int* fd);
    // Puts the file CreateFile started under its name.
    Result FinishFile();
    // Creates the folders of a path that ends in '/'.
    Result MakeDirs(const std::string& relative);
    int RootFd() const { return rootFd_; }

private:
    struct Level {
        std::string name;
        int fd;
    };
    Result EnterDirs(std::string_view relative, size_t count, int* dirFd);
    void CloseFrom(size_t level);
    std::string root_;
    int rootFd_ = -1;
    std::vector<Level> chain_;  // the folders entered for the last path
    // The file being written: its folder, its name and its temporary name.
    int fileDir_ = -1;
    std::string fileName_, fileTemporary_, fileShownAs_;
    kit::PendingTemporary pending_;
};
void UnpackDpf(const char* dpfName, const char* extractDir, const char* newDlfName);

// ---- disc file-system table ---------------------------------------------

// One entry of the table, as it lies in the table.
struct FstEntry {
    kit::Be32 kindAndName;  // top byte: 0 a file, otherwise a folder; low 24 bits: name offset
    kit::Be32 word1;        // file: disc offset; folder: parent
    kit::Be32 word2;        // file: length; folder: next
    bool isDir() const { return (kindAndName >> 24) != 0; }
    uint32_t nameOffset() const { return kindAndName & 0x00FFFFFFu; }
};
static_assert(sizeof(FstEntry) == 12 && kit::kIsFileRecord<FstEntry>);

bool FstIsDir(uint32_t entry);
uint32_t FstNameOffset(uint32_t entry);
uint32_t FstWord1(uint32_t entry);   // file: disc offset; directory: parent
uint32_t FstWord2(uint32_t entry);   // file: length; directory: next
const char* FstName(uint32_t entry);
uint32_t FstCount();

struct DVDCommandBlock {
    int32_t state;
};
struct DVDFileInfo;
typedef void (*DVDCallback)(int32_t result, DVDFileInfo* fileInfo);
struct DVDFileInfo {
    DVDCommandBlock cb;
    uint32_t startAddr;
    uint32_t length;
    DVDCallback callback;
};

struct FstDirCursor {
    uint32_t entry;
    uint32_t position;
    uint32_t end;
};
struct FstDirItem {
    uint32_t entry;
    uint32_t isDirectory;
    const char* name;
};

void DVDFstSetup(const void* table);
// Checks a table of `length` bytes so that every later walk stays inside
// it and ends; false for a table that cannot be trusted.
bool ValidateFst(const void* table, uint64_t length);
int DVDConvertEntrynumToPath(int32_t entry, char* buffer, uint32_t maxlen);
uint32_t DVDFindParentDir(uint32_t entry);
uint32_t DVDBuildPath(uint32_t entry, char* buffer, uint32_t maxlen);
uint32_t DVDCopyName(char* dest, const char* name, uint32_t n);
int32_t DVDConvertPathToEntrynum(const char* path);
int DVDNameMatch(const char* component, const char* name);
int DVDOpen(const char* path, DVDFileInfo* fileInfo);
int DVDOpendir(const char* path, FstDirCursor* cursor);
int DVDNextDirEntry(FstDirCursor* cursor, FstDirItem* item);
int DVDEndDir(FstDirCursor* cursor);

#endif
