/* The audio library's mode query, for the effects' tests. Weak, so a fuller
 * fake of the audio library may take its place. */
#include "fakekit.h"
#include "fk_axfx.h"

static u32 gAxMode;

FK_ON_RESET(fkAxfxReset)
{
    gAxMode = 0;
}

MV_WEAK u32 AXGetMode(void)
{
    return gAxMode;
}

void fk_ax_set_mode(u32 mode)
{
    gAxMode = mode;
}
