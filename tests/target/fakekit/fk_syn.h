/* Fake kit tables for the synthesizer modules (see fk_syn.c). */
#ifndef FK_SYN_H
#define FK_SYN_H

#include <marvesk/syn/syn.h>

MV_EXTERN_C_BEGIN

/* The fake attack table's value at a position 0..98: -6.0 x (99 - pos). */
s32 fk_syn_attack_attn(int position);

MV_EXTERN_C_END

#endif
