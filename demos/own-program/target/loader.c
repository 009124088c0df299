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
 *
 * Each file is read whole into an arena in this program's .bss, near its
 * code, so that 24-bit branches between a module and the program reach.
 * Each module's .bss is placed after it. Then the relocation runs of every
 * module are applied: against the program (id 0; modweld wrote absolute
 * addresses), against the module itself and against the other modules
 * given; runs against a module that is not given are left alone, so calls
 * into it stay pointed at the caller's _unresolved. Then every _prolog runs
 * in the order given, and every _epilog in the reverse order.
 *
 * Status 0 after the last _epilog; 1 when a file cannot be read or is not a
 * module file this program can link (the reason on standard error); 2 for
 * a bad command line. */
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

/* ---- the module file ----------------------------------------------------- */

/* Offsets in the 76-byte header; every field is big-endian. */
enum {
    kHeaderSize = 76,
    kId = 0,
    kNumSections = 12,
    kSectionInfoOffset = 16,
    kBssSize = 32,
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

static u8* ArenaTake(const Module* m, u32 size, u32 align)
{
    if (align == 0 || (align & (align - 1)) != 0 || align > MAX_ALIGN) Fail(m, "bad alignment in the header");
    u32 start = (arenaUsed + align - 1) & ~(align - 1);
    if (!Within(start, size, ARENA_SIZE)) Fail(m, "does not fit the loader's arena");
    arenaUsed = start + size;
    return arena + start;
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
    m->image = ArenaTake(m, m->size, Be32(header + kAlign));
    rewind(f);
    if (fread(m->image, m->size, 1, f) != 1) Fail(m, "cannot read");
    fclose(f);

    m->id = Be32(header + kId);
    m->numSections = Be32(header + kNumSections);
    u32 table = Be32(header + kSectionInfoOffset);
    if (m->id == 0 || m->numSections > 256 || !Within(table, 8 * m->numSections, m->size))
        Fail(m, "not a module file (header)");
    m->address = calloc(m->numSections, sizeof *m->address);
    m->length = calloc(m->numSections, sizeof *m->length);
    if (!m->address || !m->length) Fail(m, "out of memory");

    /* Sections with contents lie in the file (bit 0 of the offset marks
     * code); a section with offset 0 and a size is .bss. */
    u32 bssAlign = Be32(header + kBssAlign), bssSize = Be32(header + kBssSize), bssUsed = 0;
    u8* bss = ArenaTake(m, bssSize, bssAlign);
    memset(bss, 0, bssSize);
    for (u32 i = 0; i < m->numSections; ++i) {
        u32 offset = Be32(m->image + table + 8 * i) & ~1u, length = Be32(m->image + table + 8 * i + 4);
        if (offset != 0) {
            if (!Within(offset, length, m->size)) Fail(m, "a section lies outside the file");
            m->address[i] = (u32)(uintptr_t)(m->image + offset);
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

/* Applies the run at `run` against `target` (NULL: the executable, whose
 * addends are absolute addresses). */
static void ApplyRun(const Module* m, const Module* target, u32 run)
{
    u32 section = 0, position = 0;
    int inSection = 0;
    for (;; run += 8) {
        if (!Within(run, 8, m->size)) Fail(m, "a relocation run runs past the end of the file");
        const u8* r = m->image + run;
        u32 offset = (u32)r[0] << 8 | r[1], addend = Be32(r + 4);
        u8 type = r[2], targetSection = r[3];
        if (type == kModEnd) return;
        if (type == kModSection) {
            if (targetSection >= m->numSections || m->address[targetSection] == 0)
                Fail(m, "a relocation run names a section that is not loaded");
            section = targetSection, position = 0, inSection = 1;
            continue;
        }
        position += offset;
        if (type == kModSkip || type == 0) continue;
        u32 width = type >= 3 && type <= 6 ? 2 : 4;
        if (!inSection || !Within(position, width, m->length[section]))
            Fail(m, "a relocation lies outside its section");
        u32 value = addend;
        if (target) {
            if (targetSection >= target->numSections || target->address[targetSection] == 0)
                Fail(m, "a relocation names a section the other module does not load");
            value += target->address[targetSection];
        }
        u32 where = m->address[section] + position;
        Patch(m, (u8*)(uintptr_t)where, type, value, where);
    }
}

/* The import table: one run for each file the module refers to. */
static void Link(const Module* m)
{
    u32 table = Be32(m->image + kImpOffset), size = Be32(m->image + kImpSize);
    if (size % 8 != 0 || !Within(table, size, m->size)) Fail(m, "the import table lies outside the file");
    for (u32 k = 0; k < size; k += 8) {
        u32 id = Be32(m->image + table + k), run = Be32(m->image + table + k + 4);
        if (id == 0) ApplyRun(m, NULL, run);
        else if (FindModule(id)) ApplyRun(m, FindModule(id), run);
    }
}

typedef void (*EntryPoint)(void);

static EntryPoint Entry(const Module* m, int which)
{
    u8 section = m->image[kEntrySections + which];
    u32 offset = Be32(m->image + kEntryOffsets + 4 * which);
    if (section == 0) return NULL; /* the module does not define it */
    if (section >= m->numSections || m->address[section] == 0 || offset >= m->length[section])
        Fail(m, "an entry point lies outside its section");
    return (EntryPoint)(uintptr_t)(m->address[section] + offset);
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
