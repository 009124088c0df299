/* Fake of the kit's DS lists and string functions (fk_objcache.c). */
#ifndef FK_OBJCACHE_H
#define FK_OBJCACHE_H

#include <marvesk/objcache/DSList.h>

MV_EXTERN_C_BEGIN

/* Number of objects in the list, or -1 when its links are inconsistent. */
int fk_ds_check_list(const DSList* list);

MV_EXTERN_C_END

#endif
