/* Fakes of the console kit calls the articulation library (axart) makes:
 * the AX voice and mixer calls are logged in order, the 3D model writes
 * results the test chose, the LFO step hands out outputs the test chose. */
#ifndef FK_AXART_H
#define FK_AXART_H

#include <marvesk/axart/AXART.h>

MV_EXTERN_C_BEGIN

typedef struct FkAxartCall {
    const char* name;   /* "AXSetVoiceSrcRatio", "MIXInitChannel", ... */
    AXVPB*      voice;
    int         a[7];   /* integer arguments in order */
    f32         f;      /* the float argument (ratio, scale) */
    BOOL        irqOff; /* interrupts were disabled during the call */
} FkAxartCall;

/* Appends a call to the log (the synthesizer's voice-core fakes share it,
 * so one log shows the order of every kit audio call). */
FkAxartCall*       fk_axart_record(const char* name, AXVPB* voice);
int                fk_axart_count(void);
const FkAxartCall* fk_axart_call(int i);
/* The last call named name on voice (any voice when NULL), or NULL. */
const FkAxartCall* fk_axart_last(const char* name, AXVPB* voice);
void               fk_axart_clear(void);

/* What AXART3DSound writes into the articulator's results. */
void fk_axart_set_3d(u8 pan, u8 span, u8 src, u16 itdL, u16 itdR, f32 pitch, s32 attenuation);
int  fk_axart_3d_count(void);
/* The outputs AXARTLfo hands out, one per call, the last one repeated. */
void fk_axart_set_lfo(const f32* outputs, int count);
int  fk_axart_lfo_count(void);

MV_EXTERN_C_END

#endif
