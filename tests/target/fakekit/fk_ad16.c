/* AD16 register board model (fk_ad16.h). */
#include "fk_ad16.h"

#include "fk_bytes.h"

#include <string.h>

/* Decodes one command per selection: selecting empties the byte buffer, writes fill and check it,
   and a read answers from it, while a register write waits for the deselect. All state sits in A,
   and a reset zeroes it, the identity included. */
static struct {
    u32 identity;
    u32 reg;
    u8  in[8];
    int inLen;
    int writes, reads;
} A;

FK_ON_RESET(fk_ad16_reset)
{
    memset(&A, 0, sizeof A);
}

static void ad16Select(void* self, u32 freq)
{
    (void)self;
    (void)freq;
    A.inLen = 0;
}

static void ad16Deselect(void* self)
{
    (void)self;
    /* A command cut short does nothing. */
    if (A.inLen == 5 && A.in[0] == 0xA0) {
        /* The bytes A0 12 34 56 78 leave 0x12345678 in reg. */
        A.reg = fk_loadBe32(&A.in[1]);
        A.writes++;
    }
}

static void ad16Write(void* self, const u8* b, int len)
{
    (void)self;
    for (int i = 0; i < len; i++) {
        /* The limit is tested before each store: five bytes for 0xA0, two for the rest. 0xA2 with
           one extra byte passes here, but ad16Read then finds no match for it. */
        if (A.inLen >= 5 || (A.inLen >= 2 && A.in[0] != 0xA0))
            fk_fail("AD16: too many bytes for command %02X", A.in[0]);
        A.in[A.inLen++] = b[i];
    }
    if (A.in[0] != 0x00 && A.in[0] != 0xA0 && A.in[0] != 0xA2)
        fk_fail("AD16: unknown command %02X", A.in[0]);
}

static void ad16Read(void* self, u8* b, int len)
{
    (void)self;
    if (len != 4)
        fk_fail("AD16: %d-byte read", len);
    if (A.inLen == 2 && A.in[0] == 0 && A.in[1] == 0) {
        fk_storeBe32(b, A.identity);
    } else if (A.inLen == 1 && A.in[0] == 0xA2) {
        fk_storeBe32(b, A.reg);
        A.reads++;
    } else {
        fk_fail("AD16: read after %d command bytes", A.inLen);
    }
}

void fk_ad16_plug(u32 identity)
{
    FkExiModel m = {ad16Select, ad16Deselect, ad16Write, ad16Read, NULL, identity, NULL};
    A.identity = identity;
    fk_exi_plug(2, 0, &m);
}

u32 fk_ad16_reg(void) { return A.reg; }
void fk_ad16_set_reg(u32 value) { A.reg = value; }
int fk_ad16_writes(void) { return A.writes; }
int fk_ad16_reads(void) { return A.reads; }
