/* DSP interface model (HW_DSP_BASE, HW_DSP_SIZE bytes) for the audio
 * bootstrap: the control register's reset bit reads 1 for a while after it
 * is set, an ARAM transfer (length written to HW_AR_DMA_CNT) raises
 * HW_DSP_CONTROL_ARINT after a
 * few control reads and is acknowledged by writing the bit back, the
 * DSP-to-CPU mailbox is a queue of words (high half then low half, the
 * low-half read takes the word), and releasing the halt bit after two
 * transfers posts the scripted reply. */
#ifndef FK_DSP_H
#define FK_DSP_H

#include "fakekit.h"

MV_EXTERN_C_BEGIN

typedef struct FkDspScript {
    u16 control;        /* control register at the start (0x4: halted) */
    int resetReads;     /* control reads that still show the reset bit */
    int arintReads;     /* control reads before a transfer's end shows */
    int dspDmaReads;    /* reads that show 0x400 after 0x800 is cleared */
    u32 reply;          /* word posted when the DSP is released */
    int staleWords;     /* words waiting in the mailbox at the start */
} FkDspScript;

/* Plugs the model in (NULL: defaults, halted DSP, reply 0x8D5A0B07). */
void fk_dsp_install(const FkDspScript* script);

/* ARAM transfers started: main-memory and ARAM addresses, length, the
 * virtual time and the first 32 bytes at the main-memory address. */
typedef struct FkDspDma {
    u32    mm, ar, len;
    OSTime time;
    u8     data[32];
} FkDspDma;
int             fk_dsp_dma_count(void);
const FkDspDma* fk_dsp_dma(int i);
/* Words still in the DSP-to-CPU mailbox. */
int             fk_dsp_mailbox_words(void);

MV_EXTERN_C_END

#endif
