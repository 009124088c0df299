/* The audio library's mode query, for the effects' tests. Weak, so a fuller
 * fake of the audio library may take its place. */
#include "fakekit.h"
#include "fk_axfx.h"

static u32 gAxMode;
static u32 gAxModeQueries;

FK_ON_RESET(fkAxfxReset)
{
    gAxMode = 0;
    gAxModeQueries = 0;
}

MV_WEAK u32 AXGetMode(void)
{
    gAxModeQueries++;
    return gAxMode;
}

void fk_ax_set_mode(u32 mode)
{
    gAxMode = mode;
}

u32 fk_ax_mode_queries(void)
{
    return gAxModeQueries;
}
