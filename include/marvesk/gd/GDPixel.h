/* Display-list writers for pixel state: fog, blending, depth compare,
 * destination alpha and draw-sync tokens. Each appends register commands
 * to the current list (GDBase.h). */
#ifndef MARVESK_GD_GDPIXEL_H
#define MARVESK_GD_GDPIXEL_H

#include <marvesk/gd/GDBase.h>
/* The pixel enumerations and GXColor, as the graphics library defines them. */
#include <marvesk/gx/GXEnum.h>

MV_EXTERN_C_BEGIN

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
