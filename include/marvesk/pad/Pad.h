/* Controller-pad calls of the console kit that the target modules use. */
#ifndef MARVESK_PAD_PAD_H
#define MARVESK_PAD_PAD_H

#include <marvesk/types.h>

MV_EXTERN_C_BEGIN

/* TRUE stops the pads' automatic recalibration; returns the previous
 * setting. */
BOOL __PADDisableRecalibration(BOOL disable);

MV_EXTERN_C_END

#endif
