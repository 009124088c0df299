/* Audio DSP bootstrap: at OS start-up the DSP is reset, runs DSPInitCode
 * (which only answers with the ready reply) and is left halted and reset;
 * before a reset it is halted and reset again.
 *
 * The bootstrap stages the program at HW_DSP_STAGING and starts two ARAM
 * transfers of 32 bytes from there, as the DSP's boot sequence expects.
 * The staged bytes are put back afterwards; their copy is kept in the 128
 * bytes below the arena's high end, which is free at start-up. */
#define MV_MODULE_FILE "OSAudioSystem"
#include <marvesk/os/OS.h>
#include <marvesk/private/hw.h>
#include <marvesk/private/os.h>

#include <string.h>

#define DSP_MAILBOX_IN_H  HW_U16(HW_DSP_MAILBOX_IN_H)
#define DSP_MAILBOX_OUT_H HW_U16(HW_DSP_MAILBOX_OUT_H)
#define DSP_MAILBOX_OUT_L HW_U16(HW_DSP_MAILBOX_OUT_L)
#define DSP_CONTROL       HW_U16(HW_DSP_CONTROL)
#define DSP_AR_SIZE_REG   HW_U16(HW_DSP_AR_SIZE)
#define DSP_DMA_CONTROL   HW_U16(HW_DSP_DMA_CONTROL)
#define AR_DMA_MMADDR     HW_U32(HW_AR_DMA_MMADDR)
#define AR_DMA_ARADDR     HW_U32(HW_AR_DMA_ARADDR)
#define AR_DMA_CNT        HW_U32(HW_AR_DMA_CNT)

#define STAGING      ((void*)HW_DSP_STAGING)
#define STAGING_SIZE HW_DSP_STAGING_SIZE

/* The word DSPInitCode posts once it runs. */
#define DSP_READY_REPLY 0x8D5A0B07u

/* The DSP's start-up program (DSP instruction words, big-endian):
 *   0000: SI  @0xFFFC, #0x8D5A   DSP-to-CPU mailbox, high half
 *   0002: SI  @0xFFFD, #0x0B07   low half: the ready reply is posted
 *   0004: HALT
 *   then NOPs (0x0000) to 128 bytes.
 * It cannot be run in the test bench (there is no DSP model that executes
 * code); the tests check the bytes transferred and the register sequence
 * around it. Not yet verified on hardware. */
static const u8 DSPInitCode[STAGING_SIZE] ATTRIBUTE_ALIGN(32) = {
    0x16, 0xFC, 0x8D, 0x5A,
    0x16, 0xFD, 0x0B, 0x07,
    0x00, 0x21,
};

static void ResetDsp(void)
{
    DSP_CONTROL = 0x8AC;
    DSP_CONTROL |= HW_DSP_CONTROL_RESET;
    while (DSP_CONTROL & HW_DSP_CONTROL_RESET)
        ;
}

static void DrainMailbox(void)
{
    DSP_MAILBOX_IN_H = 0;
    for (;;) {
        u16 high = DSP_MAILBOX_OUT_H;
        (void)DSP_MAILBOX_OUT_L;
        if (!(high & HW_DSP_MAILBOX_FULL))
            break;
    }
}

static void AramDma(void)
{
    u16 status;

    AR_DMA_MMADDR = HW_DSP_STAGING_PHYS;
    AR_DMA_ARADDR = 0;
    AR_DMA_CNT = 0x20;
    do {
        status = DSP_CONTROL;
    } while (!(status & HW_DSP_CONTROL_ARINT));
    DSP_CONTROL = status;
}

static void WaitTicks(s32 ticks)
{
    OSTick start = OSGetTick();

    while ((s32)(OSGetTick() - start) < ticks)
        ;
}

void __OSInitAudioSystem(void)
{
    u8* saved = (u8*)OSGetArenaHi() - STAGING_SIZE;
    u32 reply;
    u16 high;

    memcpy(saved, STAGING, STAGING_SIZE);
    memcpy(STAGING, DSPInitCode, STAGING_SIZE);
    DCFlushRange(STAGING, STAGING_SIZE);

    DSP_AR_SIZE_REG = 0x43;
#if MV_CHECKING
    if (DSP_CONTROL & HW_DSP_CONTROL_ARDMA)
        OSPanic(MV_MODULE_FILE, __LINE__, "__OSInitAudioSystem(): ARAM DMA already in progress");
    if (DSP_CONTROL & HW_DSP_CONTROL_DSPDMA)
        OSPanic(MV_MODULE_FILE, __LINE__, "__OSInitAudioSystem(): DSP DMA already in progress");
    if (!(DSP_CONTROL & HW_DSP_CONTROL_HALT))
        OSPanic(MV_MODULE_FILE, __LINE__, "__OSInitAudioSystem(): DSP already working");
#endif
    ResetDsp();
    DrainMailbox();

    AramDma();
    WaitTicks(2194);
    AramDma();

    DSP_CONTROL &= ~HW_DSP_CONTROL_BOOTMODE;
    while (DSP_CONTROL & HW_DSP_CONTROL_DSPDMA)
        ;
    DSP_CONTROL &= ~HW_DSP_CONTROL_HALT;

    do {
        high = DSP_MAILBOX_OUT_H;
    } while (!(high & HW_DSP_MAILBOX_FULL));
    reply = ((u32)high << 16) | DSP_MAILBOX_OUT_L;
#if MV_CHECKING
    if (reply != DSP_READY_REPLY)
        OSPanic(MV_MODULE_FILE, __LINE__, "__OSInitAudioSystem(): DSP returns invalid message");
#else
    (void)reply;
#endif

    DSP_CONTROL |= HW_DSP_CONTROL_HALT;
    ResetDsp();

    memcpy(STAGING, saved, STAGING_SIZE);
}

void __OSStopAudioSystem(void)
{
    DSP_CONTROL = 0x804;
    DSP_DMA_CONTROL &= ~HW_DSP_DMA_CONTROL_ENABLE;
    while (DSP_CONTROL & HW_DSP_CONTROL_DSPDMA)
        ;
    while (DSP_CONTROL & HW_DSP_CONTROL_ARDMA)
        ;
    DSP_CONTROL = 0x8AC;
    DrainMailbox();
    WaitTicks(44);
    DSP_CONTROL |= HW_DSP_CONTROL_RESET;
    while (DSP_CONTROL & HW_DSP_CONTROL_RESET)
        ;
}
