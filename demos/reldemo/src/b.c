/* Relocatable-module demo, module B: class B (derived from A, using module
 * A's counter A::count), two static B objects, and calls into module A.
 * This module defines its constructor and destructor tables itself. */
#include "b.h"
#include "inline.h"
#include "module.h"

s32 B_count;

B StaticB01;
B StaticB02;

static DestroyChain* destroyChain;
static DestroyChain chainB01;
static DestroyChain chainB02;

B* B_ctor(B* self)
{
    A_ctor(&self->base);
    B_count++;
    OSReport("Hi! I'm class B! (%d)\n", B_count);
    return self;
}

B* B_dtor(B* self, s16 flag)
{
    if (self) {
        OSReport("Bye! I'm class B! (%d)\n", B_count);
        B_count--;
        A_dtor(&self->base, 0);
        if (flag > 0) OperatorDelete(self);
    }
    return self;
}

void __sinit_b_cpp(void)
{
    RegisterGlobalObject(&destroyChain, B_ctor(&StaticB01), (DestroyFunc)B_dtor, &chainB01);
    RegisterGlobalObject(&destroyChain, B_ctor(&StaticB02), (DestroyFunc)B_dtor, &chainB02);
}

static void DestroyStatics(void)
{
    DestroyGlobalChain(&destroyChain);
}

MV_SECTION(".ctors") const TableEntry _ctors[] = {__sinit_b_cpp, 0};
MV_SECTION(".dtors") const TableEntry _dtors[] = {DestroyStatics, 0};

void _prolog(void)
{
    RunTable(_ctors);
    MainB();
}

void _epilog(void)
{
    RunTable(_dtors);
}

void _unresolved(void)
{
    ReportUnlinkedCall('B');
}

void MainB(void)
{
    B local;
    OSReport("Hello, I'm MainB()!\n");
    InlineFunc(5, 6);
    B_ctor(&local);
    IsAThere();
    B_dtor(&local, -1);
}

void IsBThere(void)
{
    OSReport("Yes, I'm B.\n");
}
