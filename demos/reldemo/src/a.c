/* Relocatable-module demo, module A: the home of class A's counter and of
 * InlineFunc, two static A objects, and a call into module B that lands in
 * this module's _unresolved while B is not loaded.
 *
 * The object file holds only its entries in ".ctors" and ".dtors" and leaves
 * _ctors and _dtors undefined; the link step that makes the module
 * (module-tables.ld) supplies both tables with their 0 terminators. */
#define RELDEMO_INLINE_HOME 1
#include "a.h"
#include "b.h"
#include "inline.h"
#include "module.h"

s32 A_count;

static volatile u8 Zero; /* volatile: kept as data, not folded into the code */
static volatile u8 One = 1;

A StaticA01;
A StaticA02;

static DestroyChain* destroyChain;
static DestroyChain chainA01;
static DestroyChain chainA02;

void __sinit_a_cpp(void)
{
    RegisterGlobalObject(&destroyChain, A_ctor(&StaticA01), (DestroyFunc)A_dtor, &chainA01);
    RegisterGlobalObject(&destroyChain, A_ctor(&StaticA02), (DestroyFunc)A_dtor, &chainA02);
}

static void DestroyStatics(void)
{
    DestroyGlobalChain(&destroyChain);
}

MV_SECTION(".ctors") __attribute__((used)) static const TableEntry ctorEntry = __sinit_a_cpp;
MV_SECTION(".dtors") __attribute__((used)) static const TableEntry dtorEntry = DestroyStatics;

void _prolog(void)
{
    RunTable(_ctors);
    MainA();
}

void _epilog(void)
{
    RunTable(_dtors);
}

void _unresolved(void)
{
    ReportUnlinkedCall('A');
}

void MainA(void)
{
    A local;
    OSReport("Hello, I'm MainA()! %d %d\n", Zero, One);
    A_ctor(&local);
    InlineFunc(3, 4);
    IsBThere();
    A_dtor(&local, -1);
}

void IsAThere(void)
{
    OSReport("Yes, I'm A.\n");
}
