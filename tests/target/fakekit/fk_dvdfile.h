/* A fake disc for the disc library's file calls (DVDOpen, DVDReadPrio,
 * DVDClose): files are byte arrays the test adds by name. Calls go to the
 * transcript as "DVDOpen <name> -> <0|1>", "DVDReadPrio <length> <offset>
 * <prio> -> <result>" and "DVDClose". */
#ifndef FK_DVDFILE_H
#define FK_DVDFILE_H

#include <marvesk/types.h>

MV_EXTERN_C_BEGIN

/* What a read returns past a file's end: the bytes that follow it on the
 * disc, here this fill byte. */
#define FK_DVD_PAST_END_BYTE 0xA5

/* Adds a file (name and data are kept by pointer, not copied). Files are
 * forgotten at every fk_reset. Up to 64 files. */
void fk_dvd_add_file(const char* name, const void* data, u32 length);
/* The next DVDReadPrio returns result (and copies no bytes) instead of
 * reading. */
void fk_dvd_script_read(s32 result);
/* Files opened and not yet closed. */
int  fk_dvd_open_count(void);

MV_EXTERN_C_END

#endif
