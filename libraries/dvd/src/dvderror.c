/* The drive-error record: the last disc drive error, folded into one byte
 * (error number + 30 x the code's top byte, at most 6), kept at byte 0x24
 * of the extended SRAM for the boot firmware. */
#include <marvesk/os/OS.h>
#include <marvesk/private/os.h>
#include <marvesk/private/dvd.h>

/* Drive error codes (24 bits); the index is the error number. */
static const u32 ErrorTable[18] = {
    0x000000, 0x023A00, 0x062800, 0x030200, 0x031100, 0x052000,
    0x052001, 0x052100, 0x052400, 0x052401, 0x052402, 0x0B5A01,
    0x056300, 0x020401, 0x020400, 0x040800, 0x100007, 0x000000,
};

static u8 ErrorCode2Num(u32 code)
{
    u32 i;

    for (i = 0; i < sizeof(ErrorTable) / sizeof(ErrorTable[0]); i++) {
        if (ErrorTable[i] == code)
            return (u8)i;
    }
    if (code >= 0x100000 && code <= 0x100008)
        return 17;
    return 29;
}

static u8 Convert(u32 error)
{
    u32 top;

    if (error == 0x01234567)
        return 255;
    if (error == 0x01234568)
        return 254;
    top = error >> 24;
    if (top > 6)
        top = 6;
    return (u8)(ErrorCode2Num(error & 0xFFFFFF) + 30 * top);
}

void __DVDStoreErrorCode(u32 error)
{
    u8 num = Convert(error);
    OSSramEx* sram = __OSLockSramEx();

    sram->dvdErrorCode = num;
    __OSUnlockSramEx(TRUE);
}
