/* What every demo module carries for the kit's module loader: the run of
 * its constructor and destructor tables, the report of a call that is not
 * linked yet, and the chain of static objects to destroy (what the
 * compiler's run time keeps for a C++ module; here one chain per module,
 * so a module never reaches into another's objects). */
#ifndef RELDEMO_MODULE_H
#define RELDEMO_MODULE_H

#include <marvesk/os/OS.h>

typedef void (*TableEntry)(void);

/* The module's tables: function addresses up to a 0 entry. */
extern const TableEntry _ctors[];
extern const TableEntry _dtors[];

void _prolog(void);
void _epilog(void);
void _unresolved(void);

static inline void RunTable(const TableEntry* table)
{
    for (; *table; ++table) (*table)();
}

/* The stack walk ends at the start-up's root frame (back chain 0 or
 * 0xFFFFFFFF) and never prints more than 16 frames. */
static inline void ReportUnlinkedCall(char module)
{
    OSReport("\nError: %c called an unlinked function.\n", module);
    OSReport("Address:      Back Chain    LR Save\n");
    u32 frame = OSGetStackPointer();
    for (int lines = 0; frame != 0 && frame != 0xFFFFFFFFu && lines < 16; ++lines) {
        const u32* words = (const u32*)frame;
        OSReport("0x%08x:   0x%08x    0x%08x\n", frame, words[0], words[1]);
        frame = words[0];
    }
    OSReport("\n");
}

typedef void* (*DestroyFunc)(void* object, s16 flag);
typedef struct DestroyChain {
    struct DestroyChain* next;
    DestroyFunc destroy;
    void* object;
} DestroyChain;

static inline void RegisterGlobalObject(DestroyChain** chain, void* object, DestroyFunc destroy,
                                        DestroyChain* entry)
{
    entry->next = *chain;
    entry->destroy = destroy;
    entry->object = object;
    *chain = entry;
}

/* Newest first: the reverse order of registration. */
static inline void DestroyGlobalChain(DestroyChain** chain)
{
    while (*chain) {
        DestroyChain* entry = *chain;
        *chain = entry->next;
        entry->destroy(entry->object, -1);
    }
}

#endif
