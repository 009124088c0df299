/* The kit's DS library as the named object cache uses it: intrusive
 * doubly-linked lists (each object embeds a DSLink at a fixed offset; the
 * links point at objects, not at links) and its string functions. */
#ifndef MARVESK_OBJCACHE_DSLIST_H
#define MARVESK_OBJCACHE_DSLIST_H

#include <marvesk/types.h>

MV_EXTERN_C_BEGIN

typedef struct DSLink {
    void* prev;
    void* next;
} DSLink;

typedef struct DSList {
    u32 offset;   /* of the DSLink inside each object */
    void* head;
    void* tail;
} DSList;

MV_STATIC_ASSERT(sizeof(DSLink) == 8);
MV_STATIC_ASSERT(sizeof(DSList) == 12);

/* An empty list whose objects carry their link at link - obj. */
void DSInitList(DSList* list, void* obj, DSLink* link);
/* Inserts obj before cursor; without a cursor, at a fixed end of the list. */
void DSInsertListObject(DSList* list, void* cursor, void* obj);
void DSRemoveListObject(DSList* list, void* obj);

char* Strcpy(char* dst, const char* src);
u32 Strlen(const char* s);
int Strcmp(const char* a, const char* b);

MV_EXTERN_C_END

#endif
