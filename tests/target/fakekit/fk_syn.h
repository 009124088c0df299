/* Fake kit tables, AX voice pool and synthesizer voice core for the
 * synthesizer modules (see fk_syn.c). The pool and the voice core log
 * their calls in the audio call log of fk_axart.h. */
#ifndef FK_SYN_H
#define FK_SYN_H

#include <marvesk/syn/syn.h>

MV_EXTERN_C_BEGIN

/* The fake attack table's value at a position 0..98: -6.0 x (99 - pos). */
s32 fk_syn_attack_attn(int position);

/* AX voice pool: FK_AX_VOICES voices, index i at fk_ax_voice(i); a voice is
 * acquired lowest index first. __SYNVoice has one SYNVOICE per voice. */
#define FK_AX_VOICES 64
AXVPB* fk_ax_voice(int index);
BOOL   fk_ax_voice_busy(const AXVPB* voice);
u32    fk_ax_voice_priority(const AXVPB* voice);
/* Only voices below count can be acquired (0: none is free). */
void   fk_ax_set_voice_limit(int count);
/* The next acquire takes voice index from its owner (running the owner's
 * drop callback first), whatever its state. */
void   fk_ax_steal_next(int index);

/* The fake voice core's deterministic values: __SYNVolumeAttenuation[v] is
 * -(127 - v) dB; __SYNSetupPan sets the voice's pan from its articulation;
 * the mixer input is (volume + expression attenuation) in dB, the fader
 * -(127 - velocity) dB. __SYNSetVoiceToRelease puts both envelopes in
 * their release phase. */
s32 fk_syn_volume_attn(int value);
u8  fk_syn_voice_pan(const SYNVOICE* voice);
s32 fk_syn_voice_input(const SYNVOICE* voice);
s32 fk_syn_voice_fader(const SYNVOICE* voice);

MV_EXTERN_C_END

#endif
