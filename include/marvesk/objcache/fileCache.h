/* Named object cache: loaded objects kept under a name and handed out
 * with a reference count. An object whose count drops to 0 is freed at
 * once (purge flag 0) or kept until DSPurgeCache/DSEmptyCache (flag set).
 * Freeing a node calls its destructor (if any) with the address of the
 * node's data field, then frees the name copy and the node, all on the
 * current heap. No locking: one thread at a time per cache. */
#ifndef MARVESK_OBJCACHE_FILECACHE_H
#define MARVESK_OBJCACHE_FILECACHE_H

#include <marvesk/types.h>
#include <marvesk/objcache/DSList.h>

MV_EXTERN_C_BEGIN

typedef void (*DSCacheDestructor)(void** data);

typedef struct DSCacheNode {
    DSLink link;                 /* first member: the list's link offset is 0 */
    DSCacheDestructor destructor;
    char* name;                  /* heap copy, Strlen + 1 bytes */
    void* data;
    u16 refCount;
} DSCacheNode;

typedef struct DSCache {
    u8 purgeFlag;
    DSList list;
} DSCache;

extern DSCache DODisplayCache;
extern u8 DOCacheInitialized;

void DSInitCache(DSCache* cache);
void CSHInitDisplayCache(void);
/* NULL for a null name or when memory runs out (nothing is added). */
DSCacheNode* DSAddCacheNode(DSCache* cache, const char* name, void* data, DSCacheDestructor destructor);
/* NULL for a null or unknown name, and when the object's count is already
 * 0xFFFF (the count is left as it is). */
void* DSGetCacheObj(DSCache* cache, const char* name);
void DSReleaseCacheObj(DSCache* cache, void* data);
void DSPurgeCache(DSCache* cache);
void DSEmptyCache(DSCache* cache);
void DSSetCachePurgeFlag(DSCache* cache, u8 flag);

MV_EXTERN_C_END

#endif
