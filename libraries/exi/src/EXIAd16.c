/* The AD16 register board on EXI channel 2, device 0: one 32-bit register
 * that can be written and read. Commands: identify (0x00 0x00, then 4 bytes
 * read: 0x04120000), write (0xA0, then the 4-byte value) and read (0xA2,
 * then 4 bytes read). Every access claims the device for its whole length
 * and gives up at once when it is busy. */
#include <marvesk/exi/EXIAd16.h>
#include <marvesk/exi/EXIBios.h>

#define AD16_CHAN      2
#define AD16_DEV       0
#define AD16_CMD_WRITE 0xA0
#define AD16_CMD_READ  0xA2

static int Initialized;

/* One immediate transfer and its sync; a transfer that did not start is
 * not synced. TRUE when both succeeded. */
static BOOL Transfer(void* buf, s32 len, u32 type)
{
    if (!EXIImm(AD16_CHAN, buf, len, type, NULL))
        return FALSE;
    return EXISync(AD16_CHAN);
}

int AD16Init(void)
{
    u16 cmd = 0;
    u32 id = 0;
    BOOL ok;

    if (Initialized)
        return 1;
    if (!EXILock(AD16_CHAN, AD16_DEV, NULL))
        return 0;
    if (!EXISelect(AD16_CHAN, AD16_DEV, EXI_FREQ_1M)) {
        EXIUnlock(AD16_CHAN);
        return 0;
    }
    ok = Transfer(&cmd, 2, EXI_WRITE);
    ok = ok && Transfer(&id, 4, EXI_READ);
    ok &= EXIDeselect(AD16_CHAN);
    ok &= EXIUnlock(AD16_CHAN);
    if (!ok || id != AD16_ID)
        return 0;
    Initialized = 1;
    return 1;
}

/* One register access: the command byte, then 4 bytes of data. */
static int Access(u8 cmd, u32* word, u32 type)
{
    BOOL ok;

    if (!Initialized)
        return 0;
    if (!EXILock(AD16_CHAN, AD16_DEV, NULL))
        return 0;
    if (!EXISelect(AD16_CHAN, AD16_DEV, EXI_FREQ_8M)) {
        EXIUnlock(AD16_CHAN);
        return 0;
    }
    /* No data after a command that did not go through. */
    ok = Transfer(&cmd, 1, EXI_WRITE);
    ok = ok && Transfer(word, 4, type);
    ok &= EXIDeselect(AD16_CHAN);
    ok &= EXIUnlock(AD16_CHAN);
    return ok ? 1 : 0;
}

int AD16WriteReg(u32 word)
{
    return Access(AD16_CMD_WRITE, &word, EXI_WRITE);
}

int AD16ReadReg(u32* word)
{
    return Access(AD16_CMD_READ, word, EXI_READ);
}

int AD16Probe(void)
{
    return Initialized;
}
