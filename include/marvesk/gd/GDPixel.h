/* Display-list writers for pixel state: fog, blending, depth compare,
 * destination alpha and draw-sync tokens. Each appends register commands
 * to the current list (GDBase.h). */
#ifndef MARVESK_GD_GDPIXEL_H
#define MARVESK_GD_GDPIXEL_H

#include <marvesk/gd/GDBase.h>

MV_EXTERN_C_BEGIN

/* The graphics library's pixel enumerations, as the writers take them.
 * Guarded so the graphics library's own header may define them first. */
#ifndef MARVESK_GX_PIXEL_ENUMS
#define MARVESK_GX_PIXEL_ENUMS

/* Bits 0-2 select the fog function, bit 3 the orthographic form. */
typedef enum _GXFogType {
    GX_FOG_NONE = 0,
    GX_FOG_PERSP_LIN = 2,
    GX_FOG_PERSP_EXP = 4,
    GX_FOG_PERSP_EXP2 = 5,
    GX_FOG_PERSP_REVEXP = 6,
    GX_FOG_PERSP_REVEXP2 = 7,
    GX_FOG_ORTHO_LIN = 10,
    GX_FOG_ORTHO_EXP = 12,
    GX_FOG_ORTHO_EXP2 = 13,
    GX_FOG_ORTHO_REVEXP = 14,
    GX_FOG_ORTHO_REVEXP2 = 15,
    GX_FOG_LIN = 2,
    GX_FOG_EXP = 4,
    GX_FOG_EXP2 = 5,
    GX_FOG_REVEXP = 6,
    GX_FOG_REVEXP2 = 7
} GXFogType;

typedef enum _GXBlendMode {
    GX_BM_NONE = 0,
    GX_BM_BLEND = 1,
    GX_BM_LOGIC = 2,
    GX_BM_SUBTRACT = 3
} GXBlendMode;

typedef enum _GXBlendFactor {
    GX_BL_ZERO = 0,
    GX_BL_ONE = 1,
    GX_BL_SRCCLR = 2,
    GX_BL_INVSRCCLR = 3,
    GX_BL_SRCALPHA = 4,
    GX_BL_INVSRCALPHA = 5,
    GX_BL_DSTALPHA = 6,
    GX_BL_INVDSTALPHA = 7,
    GX_BL_DSTCLR = 2,
    GX_BL_INVDSTCLR = 3
} GXBlendFactor;

typedef enum _GXLogicOp {
    GX_LO_CLEAR = 0,
    GX_LO_AND = 1,
    GX_LO_REVAND = 2,
    GX_LO_COPY = 3,
    GX_LO_INVAND = 4,
    GX_LO_NOOP = 5,
    GX_LO_XOR = 6,
    GX_LO_OR = 7,
    GX_LO_NOR = 8,
    GX_LO_EQUIV = 9,
    GX_LO_INV = 10,
    GX_LO_REVOR = 11,
    GX_LO_INVCOPY = 12,
    GX_LO_INVOR = 13,
    GX_LO_NAND = 14,
    GX_LO_SET = 15
} GXLogicOp;

typedef enum _GXCompare {
    GX_NEVER = 0,
    GX_LESS = 1,
    GX_EQUAL = 2,
    GX_LEQUAL = 3,
    GX_GREATER = 4,
    GX_NEQUAL = 5,
    GX_GEQUAL = 6,
    GX_ALWAYS = 7
} GXCompare;

typedef struct _GXColor {
    u8 r, g, b, a;
} GXColor;

MV_STATIC_ASSERT(sizeof(GXColor) == 4);

#endif /* MARVESK_GX_PIXEL_ENUMS */

/* Register IDs the writers use. */
#define GD_BP_REG_FOG_A       0xEE
#define GD_BP_REG_FOG_B_MANT  0xEF
#define GD_BP_REG_FOG_B_EXP   0xF0
#define GD_BP_REG_FOG_C       0xF1
#define GD_BP_REG_FOG_COLOR   0xF2
#define GD_BP_REG_ZMODE       0x40
#define GD_BP_REG_BLENDMODE   0x41
#define GD_BP_REG_DSTALPHA    0x42
#define GD_BP_REG_DRAWSYNC_A  0x47
#define GD_BP_REG_DRAWSYNC_B  0x48
#define GD_BP_REG_MASK        0xFE

void GDSetFog(GXFogType type, f32 startz, f32 endz, f32 nearz, f32 farz, const GXColor* color);
void GDSetBlendMode(GXBlendMode type, GXBlendFactor src_factor, GXBlendFactor dst_factor,
                    GXLogicOp logic_op);
void GDSetBlendModeEtc(GXBlendMode type, GXBlendFactor src_factor, GXBlendFactor dst_factor,
                       GXLogicOp logic_op, u8 color_update_enable, u8 alpha_update_enable,
                       u8 dither_enable);
void GDSetZMode(u8 compare_enable, GXCompare func, u8 update_enable);
void GDSetDstAlpha(u8 enable, u8 alpha);
void GDSetDrawSync(u16 token);

MV_EXTERN_C_END

#endif
