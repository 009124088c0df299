/* Pixel-state register commands appended to the current display list:
 * fog (five registers), blend mode (with or without the write mask that
 * keeps dither and the update enables), depth compare, destination alpha
 * and the draw-sync token pair. Every value is masked to its field, so a
 * wrong argument can never change another field or the register ID. */
#define MV_MODULE_FILE "GDPixel"
#include <marvesk/gd/GDPixel.h>
#include <marvesk/os/OS.h>

#define FIELD(value, width, shift) ((((u32)(value)) & ((1u << (width)) - 1u)) << (shift))
#define BP_REG(id) ((u32)(id) << 24)

/* The blend word's mask command: every field but dither, colour update
 * and alpha update (bits 2-4) may change. */
#define BLEND_KEEP_UPDATE_MASK 0xFE00FFE3u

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
    u32 fsel = (u32)type & 7u;
    u32 ortho = ((u32)type >> 3) & 1u;
    f32 A, B, C, scale;
    u32 bMant;
    s32 bExpn;

    ASSERTMSG(!(farz < 0), "GDSetFog: The farz should be positive value");
    ASSERTMSG(!(farz < nearz), "GDSetFog: The farz should be larger than nearz");

    if (ortho) {
        if (farz == nearz || endz == startz) {
            A = 0.0f;
            C = 0.0f;
        } else {
            A = (farz - nearz) / (endz - startz);
            C = (startz - nearz) / (endz - startz);
        }
        bMant = 0;
        bExpn = 0;
    } else {
        if (farz == nearz || endz == startz) {
            A = 0.0f;
            B = 0.5f;
            C = 0.0f;
        } else {
            A = (farz * nearz) / ((farz - nearz) * (endz - startz));
            B = farz / (farz - nearz);
            C = startz / (endz - startz);
        }
        bExpn = 1;
        /* The bounds are double constants: B is compared widened. */
        while (B > 1.0) {
            B *= 0.5f;
            bExpn++;
        }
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

    GDWriteBPCmd(BP_REG(GD_BP_REG_FOG_A) | FIELD(floatBits(A) >> 12, 24, 0));
    GDWriteBPCmd(BP_REG(GD_BP_REG_FOG_B_MANT) | FIELD(bMant, 24, 0));
    GDWriteBPCmd(BP_REG(GD_BP_REG_FOG_B_EXP) | FIELD(bExpn, 24, 0));
    GDWriteBPCmd(BP_REG(GD_BP_REG_FOG_C) | FIELD(fsel, 3, 21) | FIELD(ortho, 1, 20) |
                 FIELD(floatBits(C) >> 12, 20, 0));
    GDWriteBPCmd(BP_REG(GD_BP_REG_FOG_COLOR) | FIELD(color->r, 8, 16) | FIELD(color->g, 8, 8) |
                 FIELD(color->b, 8, 0));
}

static u32 blendWord(GXBlendMode type, GXBlendFactor src_factor, GXBlendFactor dst_factor,
                     GXLogicOp logic_op, u8 color_update_enable, u8 alpha_update_enable,
                     u8 dither_enable)
{
    return BP_REG(GD_BP_REG_BLENDMODE) |
           FIELD(type == GX_BM_BLEND || type == GX_BM_SUBTRACT, 1, 0) |
           FIELD(type == GX_BM_LOGIC, 1, 1) | FIELD(dither_enable, 1, 2) |
           FIELD(color_update_enable, 1, 3) | FIELD(alpha_update_enable, 1, 4) |
           FIELD(dst_factor, 3, 5) | FIELD(src_factor, 3, 8) |
           FIELD(type == GX_BM_SUBTRACT, 1, 11) | FIELD(logic_op, 4, 12);
}

void GDSetBlendMode(GXBlendMode type, GXBlendFactor src_factor, GXBlendFactor dst_factor,
                    GXLogicOp logic_op)
{
    GDWriteBPCmd(BLEND_KEEP_UPDATE_MASK);
    GDWriteBPCmd(blendWord(type, src_factor, dst_factor, logic_op, 0, 0, 0));
}

void GDSetBlendModeEtc(GXBlendMode type, GXBlendFactor src_factor, GXBlendFactor dst_factor,
                       GXLogicOp logic_op, u8 color_update_enable, u8 alpha_update_enable,
                       u8 dither_enable)
{
    GDWriteBPCmd(blendWord(type, src_factor, dst_factor, logic_op, color_update_enable,
                           alpha_update_enable, dither_enable));
}

void GDSetZMode(u8 compare_enable, GXCompare func, u8 update_enable)
{
    GDWriteBPCmd(BP_REG(GD_BP_REG_ZMODE) | FIELD(compare_enable, 1, 0) | FIELD(func, 3, 1) |
                 FIELD(update_enable, 1, 4));
}

void GDSetDstAlpha(u8 enable, u8 alpha)
{
    GDWriteBPCmd(BP_REG(GD_BP_REG_DSTALPHA) | FIELD(enable, 1, 8) | FIELD(alpha, 8, 0));
}

void GDSetDrawSync(u16 token)
{
    GDWriteBPCmd(BP_REG(GD_BP_REG_DRAWSYNC_B) | FIELD(token, 16, 0));
    GDWriteBPCmd(BP_REG(GD_BP_REG_DRAWSYNC_A) | FIELD(token, 16, 0));
}
