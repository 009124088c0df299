/* Pixel-state register commands appended to the current display list:
 * fog (five registers), blend mode (with or without the write mask that
 * keeps dither and the update enables), depth compare, destination alpha
 * and the draw-sync token pair. Every value is masked to its field, so a
 * wrong argument can never change another field or the register ID. */
#define MV_MODULE_FILE "GDPixel"
#include <marvesk/gd/GDPixel.h>
#include <marvesk/os/OS.h>
#include <marvesk/private/gx.h>

/* The fields this mask names are the ones the next blend write may change. Dither, colour update
   and alpha update are left out on purpose, so adding one here would let GDSetBlendMode clear it. */
#define BLEND_KEEP_UPDATE_MASK                                                                     \
    (GX_MASKED(GD_BP_REG_MASK, GX_REG_ID) |                                                        \
     GX_MASKED(GX_FIELD_MASK(GX_BLENDMODE_BLEND) | GX_FIELD_MASK(GX_BLENDMODE_LOGIC) |             \
               GX_FIELD_MASK(GX_BLENDMODE_DST_FACTOR) | GX_FIELD_MASK(GX_BLENDMODE_SRC_FACTOR) |   \
               GX_FIELD_MASK(GX_BLENDMODE_SUBTRACT) | GX_FIELD_MASK(GX_BLENDMODE_LOGIC_OP), GX_BPMASK_BITS))

/* Goes through a union to get the raw bit pattern; a cast would convert the number instead. 1.0f
   gives 0x3F800000. */
static u32 floatBits(f32 f)
{
    union {
        f32 f;
        u32 u;
    } v;
    v.f = f;
    return v.u;
}

void GDSetFog(GXFogType type, f32 startz, f32 endz, f32 nearz, f32 farz, const GXColor* color)
{
    /* The low three bits of type pick the fog curve and bit 3 marks an orthographic projection, so
       both travel in one enum value. */
    u32 fsel = (u32)type & 7u;
    u32 ortho = ((u32)type >> 3) & 1u;
    f32 A, B, C, scale;
    u32 bMant;
    s32 bExpn;

    ASSERTMSG(!(farz < 0), "GDSetFog: The farz should be positive value");
    /* Equal planes pass this check, and the branches below handle them before any division. */
    ASSERTMSG(!(farz < nearz), "GDSetFog: The farz should be larger than nearz");

    if (ortho) {
        if (farz == nearz || endz == startz) {
            A = 0.0f;
            C = 0.0f;
        } else {
            /* With nearz 0, farz 100, startz 20 and endz 70, A is 2 and C is 0.4. For a depth z
               scaled to 0..1 between the planes, A * z - C is then 0 at startz and 1 at endz. */
            A = (farz - nearz) / (endz - startz);
            C = (startz - nearz) / (endz - startz);
        }
        /* B has no part in the orthographic case and is never assigned there, so its two registers
           are sent as zero. */
        bMant = 0;
        bExpn = 0;
    } else {
        if (farz == nearz || endz == startz) {
            A = 0.0f;
            /* 0.5 already lies in the normalised range, so neither loop below runs and A stays 0. */
            B = 0.5f;
            C = 0.0f;
        } else {
            A = (farz * nearz) / ((farz - nearz) * (endz - startz));
            B = farz / (farz - nearz);
            C = startz / (endz - startz);
        }
        /* Brings B into 0.5..1.0 and counts the steps in bExpn. With nearz 3 and farz 4, B starts
           at 4, is halved twice to 1.0 and bExpn ends at 3, so A is divided by 8. */
        bExpn = 1;
        /* The bounds are double constants: B is compared widened. */
        while (B > 1.0) {
            B *= 0.5f;
            bExpn++;
        }
        /* Reached only when nearz is negative. The B > 0 test matters because doubling zero would
           never end the loop. */
        while (B > 0 && B < 0.5) {
            B *= 2.0f;
            bExpn--;
        }
        /* A / 2^exponent, one rounding (the power of two is exact). */
        scale = 1.0f;
        for (s32 i = 0; i < bExpn; i++)
            scale *= 2.0f;
        for (s32 i = 0; i > bExpn; i--)
            scale *= 0.5f;
        A = A / scale;
        bMant = (u32)(s32)(8388638.0f * B);
    }

    /* The shift drops the low 12 mantissa bits and keeps the sign, the exponent and the top 11
       mantissa bits: 1.0f is sent as 0x3F800. */
    GDWriteBPCmd(GX_MASKED(GD_BP_REG_FOG_A, GX_REG_ID) | GX_MASKED(floatBits(A) >> 12, GX_FOGA_VALUE));
    GDWriteBPCmd(GX_MASKED(GD_BP_REG_FOG_B_MANT, GX_REG_ID) | GX_MASKED(bMant, GX_FOGBMANT_VALUE));
    GDWriteBPCmd(GX_MASKED(GD_BP_REG_FOG_B_EXP, GX_REG_ID) | GX_MASKED(bExpn, GX_FOGBEXP_VALUE));
    GDWriteBPCmd(GX_MASKED(GD_BP_REG_FOG_C, GX_REG_ID) | GX_MASKED(fsel, GX_FOGC_TYPE) |
                 GX_MASKED(ortho, GX_FOGC_ORTHO) | GX_MASKED(floatBits(C) >> 12, GX_FOGC_VALUE));
    /* The colour's alpha is not sent. */
    GDWriteBPCmd(GX_MASKED(GD_BP_REG_FOG_COLOR, GX_REG_ID) | GX_MASKED(color->r, GX_FOGCOLOR_R) |
                 GX_MASKED(color->g, GX_FOGCOLOR_G) | GX_MASKED(color->b, GX_FOGCOLOR_B));
}

static u32 blendWord(GXBlendMode type, GXBlendFactor src_factor, GXBlendFactor dst_factor,
                     GXLogicOp logic_op, u8 color_update_enable, u8 alpha_update_enable,
                     u8 dither_enable)
{
    /* Subtract sets the blend bit as well as its own. The factors and the logic op are written
       whatever the type is. */
    return GX_MASKED(GD_BP_REG_BLENDMODE, GX_REG_ID) |
           GX_MASKED(type == GX_BM_BLEND || type == GX_BM_SUBTRACT, GX_BLENDMODE_BLEND) |
           GX_MASKED(type == GX_BM_LOGIC, GX_BLENDMODE_LOGIC) | GX_MASKED(dither_enable, GX_BLENDMODE_DITHER) |
           GX_MASKED(color_update_enable, GX_BLENDMODE_COLOR_UPDATE) |
           GX_MASKED(alpha_update_enable, GX_BLENDMODE_ALPHA_UPDATE) |
           GX_MASKED(dst_factor, GX_BLENDMODE_DST_FACTOR) | GX_MASKED(src_factor, GX_BLENDMODE_SRC_FACTOR) |
           GX_MASKED(type == GX_BM_SUBTRACT, GX_BLENDMODE_SUBTRACT) | GX_MASKED(logic_op, GX_BLENDMODE_LOGIC_OP);
}

void GDSetBlendMode(GXBlendMode type, GXBlendFactor src_factor, GXBlendFactor dst_factor,
                    GXLogicOp logic_op)
{
    /* The mask must come directly before the blend word, since it applies to the next register
       write only. The three zeros passed below fall outside it and change nothing. */
    GDWriteBPCmd(BLEND_KEEP_UPDATE_MASK);
    GDWriteBPCmd(blendWord(type, src_factor, dst_factor, logic_op, 0, 0, 0));
}

void GDSetBlendModeEtc(GXBlendMode type, GXBlendFactor src_factor, GXBlendFactor dst_factor,
                       GXLogicOp logic_op, u8 color_update_enable, u8 alpha_update_enable,
                       u8 dither_enable)
{
    /* No mask goes first, so this write replaces the dither and update bits too. */
    GDWriteBPCmd(blendWord(type, src_factor, dst_factor, logic_op, color_update_enable,
                           alpha_update_enable, dither_enable));
}

void GDSetZMode(u8 compare_enable, GXCompare func, u8 update_enable)
{
    GDWriteBPCmd(GX_MASKED(GD_BP_REG_ZMODE, GX_REG_ID) | GX_MASKED(compare_enable, GX_ZMODE_COMPARE) |
                 GX_MASKED(func, GX_ZMODE_FUNC) | GX_MASKED(update_enable, GX_ZMODE_UPDATE));
}

void GDSetDstAlpha(u8 enable, u8 alpha)
{
    GDWriteBPCmd(GX_MASKED(GD_BP_REG_DSTALPHA, GX_REG_ID) | GX_MASKED(enable, GX_DSTALPHA_ENABLE) |
                 GX_MASKED(alpha, GX_DSTALPHA_ALPHA));
}

void GDSetDrawSync(u16 token)
{
    /* Both registers carry the same token, B ahead of A; keep the two writes together and in this
       order. */
    GDWriteBPCmd(GX_MASKED(GD_BP_REG_DRAWSYNC_B, GX_REG_ID) | GX_MASKED(token, GX_DRAWSYNC_TOKEN));
    GDWriteBPCmd(GX_MASKED(GD_BP_REG_DRAWSYNC_A, GX_REG_ID) | GX_MASKED(token, GX_DRAWSYNC_TOKEN));
}
