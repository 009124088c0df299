/* Class A of the relocatable-module demo, written in C: an object of one
 * byte, the shared counter A::count (defined in module A), and the
 * constructor and destructor. Members carry their C++ symbol names, so the
 * module files name them as a C++ module's would (A::count, A::A(),
 * A::~A()); every module that includes this header gets its own weak copy
 * of the constructor and destructor.
 *
 * A destructor takes the object and a 16-bit flag and returns the object;
 * only a flag above 0 frees the object as well (with the kit's global
 * operator delete). Static and local objects are destroyed with -1. */
#ifndef RELDEMO_A_H
#define RELDEMO_A_H

#include <marvesk/os/OS.h>

typedef struct A {
    u8 unused;
} A;

extern s32 A_count __asm__("_ZN1A5countE");

/* The kit's global operator delete. */
void OperatorDelete(void* object) __asm__("_ZdlPv");

A* A_ctor(A* self) __asm__("_ZN1AC1Ev");
A* A_dtor(A* self, s16 flag) __asm__("_ZN1AD1Ev");

MV_WEAK A* A_ctor(A* self)
{
    A_count++;
    OSReport("Hi! I'm class A! (%d)\n", A_count);
    return self;
}

MV_WEAK A* A_dtor(A* self, s16 flag)
{
    if (self) {
        OSReport("Bye! I'm class A! (%d)\n", A_count);
        A_count--;
        if (flag > 0) OperatorDelete(self);
    }
    return self;
}

void MainA(void);
void IsAThere(void);

#endif
