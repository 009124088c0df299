/* The kit's DS library for the named object cache: intrusive lists (an
 * insert without a cursor appends at the tail) and its string functions.
 * Inserts and removals go to the transcript; fk_ds_check_list verifies a
 * list's links both ways. */
#include "fakekit.h"
#include "fk_objcache.h"

#define LINK(list, obj) ((DSLink*)((u8*)(obj) + (list)->offset))

void DSInitList(DSList* list, void* obj, DSLink* link)
{
    list->offset = (u32)((u8*)link - (u8*)obj);
    list->head = 0;
    list->tail = 0;
}

void DSInsertListObject(DSList* list, void* cursor, void* obj)
{
    DSLink* link = LINK(list, obj);
    fk_trace("DSInsertListObject");
    if (!cursor) {
        link->prev = list->tail;
        link->next = 0;
        if (list->tail)
            LINK(list, list->tail)->next = obj;
        else
            list->head = obj;
        list->tail = obj;
        return;
    }
    DSLink* at = LINK(list, cursor);
    link->next = cursor;
    link->prev = at->prev;
    if (at->prev)
        LINK(list, at->prev)->next = obj;
    else
        list->head = obj;
    at->prev = obj;
}

void DSRemoveListObject(DSList* list, void* obj)
{
    DSLink* link = LINK(list, obj);
    fk_trace("DSRemoveListObject");
    if (link->prev)
        LINK(list, link->prev)->next = link->next;
    else
        list->head = link->next;
    if (link->next)
        LINK(list, link->next)->prev = link->prev;
    else
        list->tail = link->prev;
    link->prev = 0;
    link->next = 0;
}

int fk_ds_check_list(const DSList* list)
{
    void* prev = 0;
    int n = 0;
    for (void* obj = list->head; obj; obj = LINK(list, obj)->next) {
        if (LINK(list, obj)->prev != prev || ++n > 100000)
            return -1;
        prev = obj;
    }
    return prev == list->tail ? n : -1;
}

char* Strcpy(char* dst, const char* src)
{
    char* d = dst;
    while ((*d++ = *src++) != 0) {
    }
    return dst;
}

u32 Strlen(const char* s)
{
    u32 n = 0;
    while (s[n])
        n++;
    return n;
}

int Strcmp(const char* a, const char* b)
{
    while (*a && *a == *b) {
        a++;
        b++;
    }
    return (int)(u8)*a - (int)(u8)*b;
}
