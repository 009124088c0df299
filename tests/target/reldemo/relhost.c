/* relhost: a test-only loader of relocatable module files, run under
 * qemu-ppc. It stands in for the console kit's module loader (which is not
 * part of this kit) and for the kit services the demo modules import, so
 * that module files made by modweld can be proven to work:
 *
 *   relhost [--deep N | --fake-chain N,END] module.rel ...
 *
 * Every file is read whole into an executable arena next to this program's
 * code (so 24-bit branches reach it), its .bss is placed at the header's
 * bssAlign, and the relocation runs of every loaded module are applied:
 * against this program (the linked executable, id 0, whose addends are
 * absolute), against the module itself and against the other loaded
 * modules; runs against modules that are not loaded are left alone, so
 * their calls stay pointed at the module's _unresolved. Then each module's
 * _prolog runs in load order and each _epilog in reverse order.
 *
 * --deep N calls the first module's _unresolved from N nested calls;
 * --fake-chain N,END makes OSGetStackPointer return a crafted chain of N
 * frames whose last back chain is END, and calls _unresolved. Both check
 * the stack walk of _unresolved. Build this program with
 * -static -no-pie -fno-pic and give it to modweld as the executable. */
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;

/* ---- the kit services the modules import ----------------------------- */

void OSReport(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    fflush(stdout);
}

/* The caller's stack pointer, or the crafted chain when one is set. */
u32 fakeStackPointer;
__asm__(".text\n"
        ".globl OSGetStackPointer\n"
        ".type OSGetStackPointer, @function\n"
        "OSGetStackPointer:\n"
        "    lis 4, fakeStackPointer@ha\n"
        "    lwz 3, fakeStackPointer@l(4)\n"
        "    cmpwi 3, 0\n"
        "    bnelr\n"
        "    mr 3, 1\n"
        "    blr\n"
        ".size OSGetStackPointer, .-OSGetStackPointer\n");

void OperatorDelete(void* object) __asm__("_ZdlPv");
void OperatorDelete(void* object)
{
    free(object);
}

/* ---- loader ------------------------------------------------------------ */

#define MAX_MODULES 8
#define ARENA_SIZE (4u << 20)

static u8 arena[ARENA_SIZE] __attribute__((aligned(65536)));
static u32 arenaUsed;

typedef struct Module {
    const char* path;
    u8* image;
    u32 id;
    u32 numSections;
    u32* sectionAddress;
} Module;

static Module modules[MAX_MODULES];
static int moduleCount;

static void Die(const char* what, const char* detail)
{
    fprintf(stderr, "relhost: %s%s%s\n", what, detail ? ": " : "", detail ? detail : "");
    exit(2);
}

static u32 Be32(const u8* p)
{
    u32 v;
    memcpy(&v, p, 4); /* the host is big-endian, like the file */
    return v;
}

static u8* ArenaAlloc(u32 size, u32 align)
{
    if (align < 4) align = 4;
    u32 start = (arenaUsed + align - 1) & ~(align - 1);
    if (start > ARENA_SIZE || size > ARENA_SIZE - start) Die("arena full", NULL);
    arenaUsed = start + size;
    return arena + start;
}

static void Load(Module* m, const char* path)
{
    FILE* f = fopen(path, "rb");
    if (!f) Die("cannot open", path);
    fseek(f, 0, SEEK_END);
    long size = ftell(f);
    fseek(f, 0, SEEK_SET);
    if (size < 76) Die("not a module file", path);
    u8 header[76];
    if (fread(header, 76, 1, f) != 1) Die("cannot read", path);
    u32 align = Be32(header + 64), bssAlign = Be32(header + 68), bssSize = Be32(header + 32);
    m->path = path;
    m->image = ArenaAlloc((u32)size, align);
    fseek(f, 0, SEEK_SET);
    if (fread(m->image, (size_t)size, 1, f) != 1) Die("cannot read", path);
    fclose(f);
    m->id = Be32(header);
    m->numSections = Be32(header + 12);
    m->sectionAddress = calloc(m->numSections, sizeof(u32));
    u8* bss = ArenaAlloc(bssSize, bssAlign);
    memset(bss, 0, bssSize);
    const u8* table = m->image + Be32(header + 16);
    for (u32 i = 0; i < m->numSections; ++i) {
        u32 offset = Be32(table + 8 * i), sectionSize = Be32(table + 8 * i + 4);
        if (offset) {
            m->sectionAddress[i] = (u32)(uintptr_t)(m->image + (offset & ~1u));
        } else if (sectionSize) {
            m->sectionAddress[i] = (u32)(uintptr_t)bss;
            bss += (sectionSize + bssAlign - 1) & ~(bssAlign - 1);
        }
    }
}

static Module* FindModule(u32 id)
{
    for (int i = 0; i < moduleCount; ++i)
        if (modules[i].id == id) return &modules[i];
    return NULL;
}

static void Patch(u8* at, u8 type, u32 value, u32 where)
{
    u32 word;
    u16 half;
    switch (type) {
    case 1: memcpy(at, &value, 4); break;                                          /* ADDR32 */
    case 2: memcpy(&word, at, 4); word = (word & 0xFC000003u) | (value & 0x03FFFFFCu); memcpy(at, &word, 4); break;
    case 3: case 4: half = (u16)value; memcpy(at, &half, 2); break;                /* ADDR16(_LO) */
    case 5: half = (u16)(value >> 16); memcpy(at, &half, 2); break;                /* ADDR16_HI */
    case 6: half = (u16)((value + 0x8000) >> 16); memcpy(at, &half, 2); break;     /* ADDR16_HA */
    case 7: case 8: case 9:                                                        /* ADDR14 */
        memcpy(&word, at, 4); word = (word & 0xFFFF0003u) | (value & 0xFFFCu); memcpy(at, &word, 4); break;
    case 10: {                                                                     /* REL24 */
        int32_t d = (int32_t)(value - where);
        if (d < -0x2000000 || d > 0x1FFFFFC) Die("branch out of range", NULL);
        memcpy(&word, at, 4); word = (word & 0xFC000003u) | ((u32)d & 0x03FFFFFCu); memcpy(at, &word, 4);
        break;
    }
    case 11: case 12: case 13: {                                                   /* REL14 */
        int32_t d = (int32_t)(value - where);
        if (d < -0x8000 || d > 0x7FFC) Die("branch out of range", NULL);
        memcpy(&word, at, 4); word = (word & 0xFFFF0003u) | ((u32)d & 0xFFFCu); memcpy(at, &word, 4);
        break;
    }
    default: Die("unknown relocation type", NULL);
    }
}

static void ApplyRun(Module* m, const Module* target, const u8* record)
{
    u8* section = NULL;
    u32 sectionBase = 0, position = 0;
    for (;; record += 8) {
        u32 offset = (u32)record[0] << 8 | record[1];
        u8 type = record[2], targetSection = record[3];
        u32 addend = Be32(record + 4);
        if (type == 203) return; /* R_MOD_END */
        if (type == 202) {       /* R_MOD_SECTION */
            if (record[3] >= m->numSections || !m->sectionAddress[record[3]]) Die("bad section in", m->path);
            sectionBase = m->sectionAddress[record[3]];
            section = (u8*)(uintptr_t)sectionBase;
            position = 0;
            continue;
        }
        position += offset;
        if (type == 201) continue; /* R_MOD_SKIP */
        if (!section) Die("record before R_MOD_SECTION in", m->path);
        u32 value = addend;
        if (target) {
            if (targetSection >= target->numSections) Die("bad target section in", m->path);
            value += target->sectionAddress[targetSection];
        }
        Patch(section + position, type, value, sectionBase + position);
    }
}

static void Link(Module* m)
{
    const u8* h = m->image;
    u32 impOffset = Be32(h + 40), impSize = Be32(h + 44);
    for (u32 k = 0; k < impSize / 8; ++k) {
        u32 id = Be32(m->image + impOffset + 8 * k), runOffset = Be32(m->image + impOffset + 8 * k + 4);
        if (id == 0) ApplyRun(m, NULL, m->image + runOffset);
        else if (FindModule(id)) ApplyRun(m, FindModule(id), m->image + runOffset);
    }
}

typedef void (*EntryPoint)(void);

static EntryPoint Entry(const Module* m, int which)
{
    u8 section = m->image[48 + which];
    u32 offset = Be32(m->image + 52 + 4 * which);
    if (!section) return NULL;
    return (EntryPoint)(uintptr_t)(m->sectionAddress[section] + offset);
}

enum { PROLOG, EPILOG, UNRESOLVED };

/* Each level keeps a frame of its own: the volatile read after the call
 * stops the compiler from turning the recursion into a loop. */
static int __attribute__((noinline)) CallDeep(int depth, EntryPoint target)
{
    volatile int level = depth;
    if (depth <= 1) {
        target();
        return 0;
    }
    int below = CallDeep(depth - 1, target);
    return below + level;
}

int main(int argc, char** argv)
{
    int deep = 0, fakeFrames = 0;
    u32 fakeEnd = 0;
    int i = 1;
    if (i + 1 < argc && strcmp(argv[i], "--deep") == 0) {
        deep = atoi(argv[i + 1]);
        i += 2;
    } else if (i + 1 < argc && strcmp(argv[i], "--fake-chain") == 0) {
        fakeFrames = atoi(argv[i + 1]);
        const char* comma = strchr(argv[i + 1], ',');
        fakeEnd = comma ? (u32)strtoul(comma + 1, NULL, 0) : 0;
        i += 2;
    }
    if (i >= argc) {
        fprintf(stderr, "usage: relhost [--deep N | --fake-chain N,END] module.rel ...\n");
        return 2;
    }
    if (mprotect(arena, ARENA_SIZE, PROT_READ | PROT_WRITE | PROT_EXEC) != 0) Die("mprotect failed", NULL);
    for (; i < argc && moduleCount < MAX_MODULES; ++i) Load(&modules[moduleCount++], argv[i]);
    for (int k = 0; k < moduleCount; ++k) Link(&modules[k]);
    __builtin___clear_cache((char*)arena, (char*)arena + arenaUsed);

    if (deep || fakeFrames) {
        EntryPoint unresolved = Entry(&modules[0], UNRESOLVED);
        if (!unresolved) Die("no _unresolved in", modules[0].path);
        if (deep) return CallDeep(deep, unresolved) < 0;
        static u32 frames[64][4];
        if (fakeFrames > 64) fakeFrames = 64;
        for (int k = 0; k < fakeFrames; ++k) {
            frames[k][0] = k + 1 < fakeFrames ? (u32)(uintptr_t)frames[k + 1] : fakeEnd;
            frames[k][1] = 0x80003000u + 4u * (u32)k;
        }
        fakeStackPointer = (u32)(uintptr_t)frames[0];
        unresolved();
        return 0;
    }
    for (int k = 0; k < moduleCount; ++k) {
        EntryPoint prolog = Entry(&modules[k], PROLOG);
        if (prolog) prolog();
    }
    for (int k = moduleCount - 1; k >= 0; --k) {
        EntryPoint epilog = Entry(&modules[k], EPILOG);
        if (epilog) epilog();
    }
    return 0;
}
