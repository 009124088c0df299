/* A relocatable module in C++: two static objects of a class with a
 * constructor, a destructor and inline members. modweld turns its object
 * into statics.rel; loader.c (or the console's module loader) links it and
 * calls the entry points below.
 *
 * A module has no start-up code of its own: its static objects are
 * constructed and destroyed only through its tables, _ctors and _dtors,
 * which _prolog and _epilog walk. Both come from the partial link with
 * module.ld, which gathers the compiler's entries (.init_array, .fini_array)
 * into the two tables and ends each with a 0 entry. The destructors are
 * entries of _dtors only because the kit's toolchain file compiles C++ with
 * -fno-use-cxa-atexit: otherwise each constructor would hand its object's
 * destructor to __cxa_atexit, which only the loading program defines, and
 * the destructors would run when that program exits, after this module is
 * gone. The inline members are emitted in COMDAT groups, which module.ld
 * folds into the module's sections like any other code and data.
 *
 * Output, when loaded alone:
 *     statics: constructed first, 1 made
 *     statics: constructed second, 2 made
 *     statics: _prolog: first is number 1, second is number 2
 *     statics: _epilog begins
 *     statics: destroyed second
 *     statics: destroyed first
 *     statics: _epilog ends
 */
#include <marvesk/os/OS.h>

extern "C" {
typedef void (*TableEntry)(void);

/* From module.ld: function addresses up to a 0 entry. */
extern const TableEntry _ctors[];
extern const TableEntry _dtors[];

/* modweld finds the entry points by these names. */
void _prolog(void);
void _epilog(void);
void _unresolved(void);
}

class Named {
public:
    explicit Named(const char* name) : name_(name), number_(++made)
    {
        OSReport("statics: constructed %s, %d made\n", name_, made);
    }
    ~Named() { OSReport("statics: destroyed %s\n", name_); }
    Named(const Named&) = delete;
    Named& operator=(const Named&) = delete;

    const char* Name() const { return name_; }
    int Number() const { return number_; }

private:
    static inline int made = 0; /* one for the whole program: a COMDAT group */
    const char* name_;
    int number_;
};

/* Constructed in this order, destroyed in the reverse. */
Named first("first");
Named second("second");

static void RunTable(const TableEntry* table)
{
    for (; *table; ++table) (*table)();
}

/* Called once the module is linked. */
void _prolog(void)
{
    RunTable(_ctors);
    OSReport("statics: _prolog: %s is number %d, %s is number %d\n", first.Name(), first.Number(), second.Name(),
             second.Number());
}

/* Called before the module is unlinked. */
void _epilog(void)
{
    OSReport("statics: _epilog begins\n");
    RunTable(_dtors);
    OSReport("statics: _epilog ends\n");
}

/* Where a call into a module that is not loaded lands: this module calls
 * none, so it is never reached. */
void _unresolved(void)
{
    OSReport("statics: called a module that is not loaded\n");
}
