/* Fakes of the audio library calls the effects (axfx) make. */
#ifndef FK_AXFX_H
#define FK_AXFX_H

#include <marvesk/types.h>

MV_EXTERN_C_BEGIN

/* What AXGetMode answers; 0 (stereo) after every fk_reset. */
void fk_ax_set_mode(u32 mode);
/* How many times AXGetMode was asked since the last fk_reset. */
u32 fk_ax_mode_queries(void);

MV_EXTERN_C_END

#endif
