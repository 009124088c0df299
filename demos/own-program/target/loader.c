/* loader: loads relocatable module files (.rel, made by modweld) into
 * itself, links them and runs them, as a Linux program under qemu-ppc:
 *
 *     loader MODULE.rel...
 *
 * On the console the console's module loader does this and the console's
 * run-time library provides what the modules call. Here this program stands
 * in for both: it is the executable that modweld resolved the modules
 * against, so it defines every name the modules import from the executable
 * (modweld without an executable lists them in import.lst):
 *   OSReport, OSGetStackPointer, _ZdlPv   the kit's demo modules a.o, b.o
 *   OSReport, OSUTF32toSJIS               hello.rel (OSUTF32toSJIS is
 *                                         libos.a's, kept in the link
 *                                         with --undefined: nothing here
 *                                         calls it)
 *   __cxa_pure_virtual                    a module in C++ that has an
 *                                         abstract class, built without
 *                                         optimisation (-O0, or -g alone)
 *                                         or with a destructor that does
 *                                         some work
 *
 * Each file is read whole into an arena in this program's .bss, near its
 * code, so that 24-bit branches between a module and the program reach, on
 * the alignment its header gives and on a word at least: modweld keeps code
 * on the word offsets a compiler or an assembler gives it, but an
 * assembler's code section may ask for no alignment, and modweld then
 * writes an alignment of 1. Each module's .bss is placed after it. Then the
 * relocation runs of every module are applied: against the program (id 0;
 * modweld wrote absolute addresses), against the module itself and against
 * the other modules given; runs against a module that is not given are
 * checked but left alone, so calls into it stay pointed at the caller's
 * _unresolved. Then every _prolog runs in the order given, and every
 * _epilog in the reverse order.
 *
 * What it checks of each file, all before any module runs (a file's bytes
 * are outside input, and a wrong patch is a wrong program, not an error):
 *   - the header: version 3, an id, at most 256 sections, the section
 *     table after the header and inside the file, power-of-two alignments;
 *   - the sections: each one's contents inside the file, between the
 *     section table and the import table, overlapping no other section; a
 *     .bss within bssSize; code on a word in memory (the processor fetches
 *     instructions from word addresses only);
 *   - the import table: inside the file, before the runs (relOffset), a
 *     whole number of entries, each id once, in modweld's order (other
 *     modules, the module itself, the program);
 *   - the runs: each where the one before it ended, inside the file after
 *     the import table, made of section, patch, skip and end records with
 *     the fields modweld writes; every patch of a known type (1-13) at a
 *     position inside its section, aligned to what it patches (in code, a
 *     half-word is an instruction's low half), a branch field only on a
 *     branch instruction; every target in a section the other module loads;
 *     a word's inside that section or just past its end, or, against the
 *     program, inside this program; a branch's a whole word of code (of the
 *     section, or of this program) at an address on a word; a half-word's
 *     within 32 KiB before or after its section (or this program), for the
 *     compiler folds offsets into the addresses instructions build; against
 *     a module that is not given, only calls that modweld pointed at
 *     _unresolved;
 *   - the entry points: as a branch's target, a whole word of code in their
 *     section at an address on a word.
 *
 * Status 0 after the last _epilog; 1 when a file cannot be read or is not a
 * module file this program can link (the reason on standard error); 2 for
 * a bad command line; 3 when a module calls a pure virtual function. */
#include <marvesk/os/OS.h>

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

/* ---- what the modules import from the executable ------------------------ */

void OSReport(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vprintf(fmt, args);
    va_end(args);
    fflush(stdout);
}

/* The caller's stack pointer (r1). */
__asm__(".text\n"
        ".globl OSGetStackPointer\n"
        ".type OSGetStackPointer, @function\n"
        "OSGetStackPointer:\n"
        "    mr 3, 1\n"
        "    blr\n"
        ".size OSGetStackPointer, .-OSGetStackPointer\n");

/* The global operator delete, by its C++ name. */
void OperatorDelete(void* object) __asm__("_ZdlPv");
void OperatorDelete(void* object)
{
    free(object);
}

/* What an abstract class's table of virtual functions holds in place of a
 * pure virtual one, when g++ keeps that table (without optimisation it
 * always does; with it, when the class's destructor does some work): a call
 * through it is a fault in the module. */
void __cxa_pure_virtual(void)
{
    fflush(stdout);
    fputs("loader: a module called a pure virtual function\n", stderr);
    _Exit(3);
}

/* ---- the module file ----------------------------------------------------- */

/* Offsets in the 76-byte header; every field is big-endian. */
enum {
    kHeaderSize = 76,
    kId = 0,
    kNumSections = 12,
    kSectionInfoOffset = 16,
    kVersion = 28,
    kBssSize = 32,
    kRelOffset = 36,
    kImpOffset = 40,
    kImpSize = 44,
    kEntrySections = 48, /* 3 bytes: _prolog, _epilog, _unresolved */
    kEntryOffsets = 52,  /* 3 words, in the same order */
    kAlign = 64,
    kBssAlign = 68,
};
/* Relocation records: u16 offset, u8 type, u8 section, u32 addend. */
enum { kModSkip = 201, kModSection = 202, kModEnd = 203 };
enum { kProlog, kEpilog, kUnresolved };

#define MAX_MODULES 16
#define ARENA_SIZE (4u << 20)
#define MAX_ALIGN 4096u

static u8 arena[ARENA_SIZE] __attribute__((aligned(65536)));
static u32 arenaUsed;

typedef struct Module {
    const char* path;
    u8* image; /* the file as read */
    u32 size;
    u32 id;
    u32 numSections;
    u32* address; /* of each section, 0 when it is not loaded */
    u32* length;
    u8* code;     /* of each section, 1 when it holds code (bit 0 of its offset) */
    u32 runsFrom; /* where the relocation runs begin (relOffset) */
} Module;

static Module modules[MAX_MODULES];
static int moduleCount;

static u32 Be32(const u8* p)
{
    return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3];
}

/* _Exit, not exit: this program links libos.a, which holds the console's
 * exit (it halts the processor); a call to exit would take that one. */
static void Fail(const Module* m, const char* why)
{
    fflush(stdout);
    fprintf(stderr, "loader: %s: %s\n", m->path, why);
    _Exit(1);
}

/* [offset, offset + size) lies inside [0, limit). */
static int Within(u32 offset, u32 size, u32 limit)
{
    return offset <= limit && size <= limit - offset;
}

/* `size` bytes of the arena on `align` (the header's) or on `minimum`,
 * whichever is larger. */
static u8* ArenaTake(const Module* m, u32 size, u32 align, u32 minimum)
{
    if (align == 0 || (align & (align - 1)) != 0 || align > MAX_ALIGN) Fail(m, "bad alignment in the header");
    if (align < minimum) align = minimum;
    u32 start = (arenaUsed + align - 1) & ~(align - 1);
    if (!Within(start, size, ARENA_SIZE)) Fail(m, "does not fit the loader's arena");
    arenaUsed = start + size;
    return arena + start;
}

/* [a, a + alen) and [b, b + blen) share a byte. */
static int Overlap(u32 a, u32 alen, u32 b, u32 blen)
{
    return alen != 0 && blen != 0 && a < b + blen && b < a + alen;
}

static void Load(Module* m, const char* path)
{
    m->path = path;
    FILE* f = fopen(path, "rb");
    if (!f) Fail(m, "cannot open");
    u8 header[kHeaderSize];
    if (fseek(f, 0, SEEK_END) != 0) Fail(m, "cannot read");
    long size = ftell(f);
    if (size < kHeaderSize || size > (long)ARENA_SIZE) Fail(m, "not a module file (size)");
    rewind(f);
    if (fread(header, sizeof header, 1, f) != 1) Fail(m, "cannot read");
    m->size = (u32)size;
    m->image = ArenaTake(m, m->size, Be32(header + kAlign), 4);
    rewind(f);
    if (fread(m->image, m->size, 1, f) != 1) Fail(m, "cannot read");
    fclose(f);

    m->id = Be32(header + kId);
    m->numSections = Be32(header + kNumSections);
    u32 table = Be32(header + kSectionInfoOffset);
    if (Be32(header + kVersion) != 3) Fail(m, "not a module file (version)");
    if (m->id == 0 || m->numSections > 256 || table < kHeaderSize || !Within(table, 8 * m->numSections, m->size))
        Fail(m, "not a module file (header)");
    m->address = calloc(m->numSections, sizeof *m->address);
    m->length = calloc(m->numSections, sizeof *m->length);
    m->code = calloc(m->numSections, sizeof *m->code);
    if (!m->address || !m->length || !m->code) Fail(m, "out of memory");

    /* The import table and the runs follow the contents: with relocations
     * the contents end where the import table begins, and the runs begin
     * right after it. */
    u32 tableEnd = table + 8 * m->numSections, contentsEnd = m->size;
    u32 impOffset = Be32(header + kImpOffset), impSize = Be32(header + kImpSize);
    m->runsFrom = Be32(header + kRelOffset);
    if (impSize != 0) {
        if (impSize % 8 != 0 || impOffset < tableEnd || !Within(impOffset, impSize, m->size) ||
            m->runsFrom != impOffset + impSize)
            Fail(m, "the import table lies outside the file");
        contentsEnd = impOffset;
    } else if (impOffset != 0 || m->runsFrom != 0) {
        Fail(m, "the import table lies outside the file");
    }

    /* Sections with contents lie in the file (bit 0 of the offset marks
     * code); a section with offset 0 and a size is .bss. */
    u32 bssAlign = Be32(header + kBssAlign), bssSize = Be32(header + kBssSize), bssUsed = 0;
    u8* bss = ArenaTake(m, bssSize, bssAlign, 1);
    memset(bss, 0, bssSize);
    u32 place[256] = {0}; /* each section's offset in the file, 0 for none */
    for (u32 i = 0; i < m->numSections; ++i) {
        u32 word = Be32(m->image + table + 8 * i), offset = word & ~1u, length = Be32(m->image + table + 8 * i + 4);
        m->code[i] = word & 1;
        if (offset != 0) {
            if (offset < tableEnd || !Within(offset, length, contentsEnd)) Fail(m, "a section lies outside the file");
            for (u32 k = 0; k < i; ++k)
                if (place[k] != 0 && Overlap(offset, length, place[k], m->length[k])) Fail(m, "two sections overlap");
            place[i] = offset;
            m->address[i] = (u32)(uintptr_t)(m->image + offset);
            if (m->code[i] && length != 0 && m->address[i] % 4 != 0) Fail(m, "a section of code lies off a word");
        } else if (m->code[i]) {
            Fail(m, "a section holds code but has no contents");
        } else if (length != 0) {
            bssUsed = (bssUsed + bssAlign - 1) & ~(bssAlign - 1);
            if (!Within(bssUsed, length, bssSize)) Fail(m, "a .bss section exceeds bssSize");
            m->address[i] = (u32)(uintptr_t)(bss + bssUsed);
            bssUsed += length;
        }
        m->length[i] = length;
    }
}

static const Module* FindModule(u32 id)
{
    for (int i = 0; i < moduleCount; ++i)
        if (modules[i].id == id) return &modules[i];
    return NULL;
}

static void Store32(u8* at, u32 v)
{
    at[0] = (u8)(v >> 24), at[1] = (u8)(v >> 16), at[2] = (u8)(v >> 8), at[3] = (u8)v;
}

static void Store16(u8* at, u32 v)
{
    at[0] = (u8)(v >> 8), at[1] = (u8)v;
}

/* One relocation of a PowerPC ELF type (1-13) at `at`, whose address is
 * `where`, to the address `value`. */
static void Patch(const Module* m, u8* at, u8 type, u32 value, u32 where)
{
    s32 distance = (s32)(value - where);
    switch (type) {
    case 1: Store32(at, value); break;                                          /* ADDR32 */
    case 2: Store32(at, (Be32(at) & 0xFC000003u) | (value & 0x03FFFFFCu)); break; /* ADDR24 */
    case 3: case 4: Store16(at, value); break;                                  /* ADDR16, _LO */
    case 5: Store16(at, value >> 16); break;                                    /* ADDR16_HI */
    case 6: Store16(at, (value + 0x8000) >> 16); break;                         /* ADDR16_HA */
    case 7: case 8: case 9:                                                     /* ADDR14 */
        Store32(at, (Be32(at) & 0xFFFF0003u) | (value & 0xFFFCu));
        break;
    case 10:                                                                    /* REL24 */
        if (distance < -0x2000000 || distance > 0x1FFFFFC) Fail(m, "a branch does not reach");
        Store32(at, (Be32(at) & 0xFC000003u) | ((u32)distance & 0x03FFFFFCu));
        break;
    case 11: case 12: case 13:                                                  /* REL14 */
        if (distance < -0x8000 || distance > 0x7FFC) Fail(m, "a branch does not reach");
        Store32(at, (Be32(at) & 0xFFFF0003u) | ((u32)distance & 0xFFFCu));
        break;
    default: Fail(m, "unknown relocation type");
    }
}

/* The word at `offset` of section `section` of `m` lies wholly inside a
 * loaded section that holds code. */
static int HoldsCodeWord(const Module* m, u32 section, u32 offset)
{
    return section < m->numSections && m->address[section] != 0 && m->code[section] &&
           Within(offset, 4, m->length[section]);
}

/* What this program is made of, from the linker: its first byte, the end of
 * its code and the end of its .bss. A relocation against the program names
 * an address in there, and never one in the arena, which holds the
 * modules. */
extern const char __executable_start[], etext[], _end[];

/* For code, the word at `address` lies wholly inside this program's code;
 * otherwise `address` lies in this program or just past its end. */
static int InProgram(u32 address, int code)
{
    u32 first = (u32)(uintptr_t)__executable_start, last = (u32)(uintptr_t)(code ? etext : _end);
    u32 arenaFirst = (u32)(uintptr_t)arena, arenaEnd = arenaFirst + ARENA_SIZE;
    return address >= first && (code ? Within(address - first, 4, last - first) : address <= last) &&
           !(address >= arenaFirst && address < arenaEnd);
}

/* A half-word patch is part of an address that instructions build, and the
 * compiler folds into it an offset it would otherwise give an instruction's
 * 16-bit displacement: a loop that reads values[i - 1] from i = 1 starts
 * from values - 4, before the array. Such a target may lie up to FOLD_REACH
 * bytes before or after its section (or the program). */
#define FOLD_REACH 0x8000u

/* `offset` lies in [-FOLD_REACH, length + FOLD_REACH). */
static int WithinReach(u32 offset, u32 length)
{
    return offset + FOLD_REACH <= length + 2 * FOLD_REACH - 1;
}

/* Types 2 and 7 to 13 patch a branch instruction and name a branch target;
 * 3 to 6 patch a half-word, 1 and the branches a word. */
static int IsBranch(u8 type)
{
    return type == 2 || (type >= 7 && type <= 13);
}

enum RunTarget { kProgram, kModule, kNotGiven };

/* Walks the run at `run` against `target` (the program, a module given, or
 * a module that is not given) and applies it unless its module is not
 * given; every record is checked first. Returns where the run ends. */
static u32 ApplyRun(const Module* m, enum RunTarget kind, const Module* target, u32 run)
{
    u32 section = 0, position = 0;
    int inSection = 0;
    if (run < m->runsFrom) Fail(m, "a relocation run lies outside the file");
    for (;; run += 8) {
        if (!Within(run, 8, m->size)) Fail(m, "a relocation run runs past the end of the file");
        const u8* r = m->image + run;
        u32 offset = (u32)r[0] << 8 | r[1], addend = Be32(r + 4);
        u8 type = r[2], targetSection = r[3];
        if (type == kModEnd) {
            if (offset != 0 || targetSection != 0 || addend != 0) Fail(m, "a relocation run's end record is damaged");
            return run + 8;
        }
        if (type == kModSection) {
            if (offset != 0 || addend != 0) Fail(m, "a relocation run's section record is damaged");
            if (targetSection >= m->numSections || m->address[targetSection] == 0)
                Fail(m, "a relocation run names a section that is not loaded");
            section = targetSection, position = 0, inSection = 1;
            continue;
        }
        if (!inSection) Fail(m, "a relocation run does not begin with a section record");
        if (type == kModSkip) {
            if (offset != 0xFFFF || targetSection != 0 || addend != 0) Fail(m, "a relocation run's skip record is damaged");
            position += offset;
            if (position > m->length[section]) Fail(m, "a relocation lies outside its section");
            continue;
        }
        if (type == 0 || type > 13) Fail(m, "unknown relocation type");
        position += offset;
        int halfWord = type >= 3 && type <= 6;
        u32 width = halfWord ? 2 : 4;
        if (!Within(position, width, m->length[section]) || position % width != 0)
            Fail(m, "a relocation lies outside its section");
        const u8* at = (const u8*)(uintptr_t)(m->address[section] + position);
        if (IsBranch(type)) {
            /* A 24-bit branch field is an I-form branch's (primary opcode
             * 18), a 14-bit one a conditional branch's (16). */
            if (!m->code[section] || Be32(at) >> 26 != (type == 2 || type == 10 ? 18u : 16u))
                Fail(m, "a relocation patches a branch where there is none");
        } else if (halfWord && m->code[section] && position % 4 != 2) {
            /* An instruction's 16-bit immediate is its low half-word. */
            Fail(m, "a relocation patches an instruction's opcode half");
        }
        u32 value = addend;
        /* A word (a pointer in data) is the address of an object or just
         * past one, a branch's lands on code; a half-word's may lie within
         * reach of its section (WithinReach). */
        if (kind == kProgram) {
            u32 first = (u32)(uintptr_t)__executable_start;
            if (halfWord ? !WithinReach(value - first, (u32)(uintptr_t)_end - first) : !InProgram(value, IsBranch(type)))
                Fail(m, "a relocation's target lies outside the program");
        } else if (kind == kModule) {
            if (targetSection >= target->numSections || target->address[targetSection] == 0)
                Fail(m, "a relocation names a section the other module does not load");
            u32 length = target->length[targetSection];
            if (IsBranch(type) ? !HoldsCodeWord(target, targetSection, addend)
                               : halfWord ? !WithinReach(addend, length) : addend > length)
                Fail(m, "a relocation's target lies outside its section");
            value += target->address[targetSection];
        } else {
            /* Its module is not given: the record stays unapplied, which
             * only a call that modweld pointed at _unresolved survives. */
            u8 home = m->image[kEntrySections + kUnresolved];
            u32 unresolved = Be32(m->image + kEntryOffsets + 4 * kUnresolved);
            s32 reach = (s32)(Be32(at) << 6) >> 6 & ~3;
            if (type != 10 || home == 0 || home != section || position + (u32)reach != unresolved)
                Fail(m, "a relocation against a module that is not given would be left unpatched");
            continue;
        }
        /* A branch lands on an instruction, at an address on a word. */
        if (IsBranch(type) && value % 4 != 0) Fail(m, "a branch's target lies off a word");
        u32 where = m->address[section] + position;
        Patch(m, (u8*)(uintptr_t)where, type, value, where);
    }
}

/* The import table: one run for each file the module refers to, the other
 * modules' first, then the module's own, then the program's, each id once
 * and each run right after the one before. */
static void Link(const Module* m)
{
    u32 table = Be32(m->image + kImpOffset), size = Be32(m->image + kImpSize);
    int rank = 0; /* 0 other modules, 1 the module itself, 2 the program */
    for (u32 k = 0; k < size; k += 8) {
        u32 id = Be32(m->image + table + k);
        int its = id == 0 ? 2 : id == m->id ? 1 : 0;
        if (its < rank) Fail(m, "the import table is out of order");
        rank = its;
        for (u32 j = 0; j < k; j += 8)
            if (Be32(m->image + table + j) == id) Fail(m, "the import table names one file twice");
    }
    u32 next = m->runsFrom;
    for (u32 k = 0; k < size; k += 8) {
        u32 id = Be32(m->image + table + k), run = Be32(m->image + table + k + 4);
        if (run != next) Fail(m, "a relocation run lies outside the file");
        const Module* target = id == 0 ? NULL : FindModule(id);
        next = ApplyRun(m, id == 0 ? kProgram : target ? kModule : kNotGiven, target, run);
    }
    if (size != 0 && next != m->size) Fail(m, "the file goes on after its last relocation run");
}

typedef void (*EntryPoint)(void);

static EntryPoint Entry(const Module* m, int which)
{
    u8 section = m->image[kEntrySections + which];
    u32 offset = Be32(m->image + kEntryOffsets + 4 * which);
    if (section == 0 && offset == 0) return NULL; /* the module does not define it */
    if (section == 0 || !HoldsCodeWord(m, section, offset)) Fail(m, "an entry point lies outside its section");
    u32 address = m->address[section] + offset;
    if (address % 4 != 0) Fail(m, "an entry point lies off a word");
    return (EntryPoint)(uintptr_t)address;
}

int main(int argc, char** argv)
{
    if (argc < 2 || argc - 1 > MAX_MODULES) {
        fprintf(stderr, "usage: loader MODULE.rel... (at most %d)\n", MAX_MODULES);
        return 2;
    }
    /* The arena holds code: make it executable. */
    if (mprotect(arena, ARENA_SIZE, PROT_READ | PROT_WRITE | PROT_EXEC) != 0) {
        perror("loader: mprotect");
        return 1;
    }
    for (int i = 1; i < argc; ++i) {
        Module* m = &modules[moduleCount++];
        Load(m, argv[i]);
        if (FindModule(m->id) != m) Fail(m, "a module with this id is loaded already");
    }
    for (int k = 0; k < moduleCount; ++k) Link(&modules[k]);
    for (int k = 0; k < moduleCount; ++k) /* every entry checked before any runs */
        for (int which = kProlog; which <= kUnresolved; ++which) Entry(&modules[k], which);
    __builtin___clear_cache((char*)arena, (char*)arena + arenaUsed);

    for (int k = 0; k < moduleCount; ++k) {
        EntryPoint prolog = Entry(&modules[k], kProlog);
        if (prolog) prolog();
    }
    for (int k = moduleCount - 1; k >= 0; --k) {
        EntryPoint epilog = Entry(&modules[k], kEpilog);
        if (epilog) epilog();
    }
    return 0;
}
