/* Class B of the relocatable-module demo: derived from A, with its own
 * counter B::count (defined in module B). C++ symbol names as in a.h. */
#ifndef RELDEMO_B_H
#define RELDEMO_B_H

#include "a.h"

typedef struct B {
    A base;
} B;

extern s32 B_count __asm__("_ZN1B5countE");

B* B_ctor(B* self) __asm__("_ZN1BC1Ev");
B* B_dtor(B* self, s16 flag) __asm__("_ZN1BD1Ev");

void MainB(void);
void IsBThere(void);

#endif
