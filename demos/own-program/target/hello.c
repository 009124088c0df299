/* A relocatable module. modweld turns its object into hello.rel; a program
 * loads and links that file while it runs (the console's module loader,
 * or loader.c under qemu-ppc) and calls the three entry points below,
 * which modweld records in the file's header by these names.
 *
 * What it calls lies in three places:
 *   - C_MTXMultVec comes from libmtx.a and is linked into the module
 *     (module.ld, the partial link in CMakeLists.txt);
 *   - OSReport and OSUTF32toSJIS come from the executable that loads the
 *     module: modweld lists them in import.lst and writes relocations
 *     against the executable's addresses;
 *   - Count is the module's own.
 * The two counters are small variables: built without -msdata=none -G 0
 * (the kit's toolchain file sets both) they would lie in .sbss and .sdata,
 * which a module does not load, and modweld would refuse the object. */
#include <marvesk/mtx/mtx.h>
#include <marvesk/os/OS.h>
#include <marvesk/os/OSUtf.h>

static int calls;
int helloStep = 2;

static int Count(void)
{
    calls += helloStep;
    return calls;
}

/* Called once the module is linked. */
void _prolog(void)
{
    static Mtx m = {{1, 0, 0, 10}, {0, 2, 0, 20}, {0, 0, 3, 30}};
    static Vec v = {1, 2, 3};
    Vec point;

    OSReport("hello: loaded, count %d\n", Count());
    C_MTXMultVec(m, &v, &point);
    OSReport("hello: C_MTXMultVec %g %g %g\n", point.x, point.y, point.z);
    OSReport("hello: U+65E5 is Shift-JIS %04X\n", (unsigned)OSUTF32toSJIS(0x65E5));
}

/* Called before the module is unlinked. */
void _epilog(void)
{
    OSReport("hello: unloaded, count %d\n", Count());
}

/* Where a call into a module that is not loaded lands: this module calls
 * none, so it is never reached. */
void _unresolved(void)
{
    OSReport("hello: called a module that is not loaded\n");
}
