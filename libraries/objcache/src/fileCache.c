/* Named object cache over the kit's intrusive DS lists. Nodes and their
 * name copies come from the current heap; a node is linked through its
 * first member. Lookups walk from the list's head, so of two nodes with
 * the same name the one nearer the head wins.
 *
 * A destructor may release other objects of the same cache, which can free
 * their nodes at once; so the purge and empty walks never keep a pointer
 * to a node across a destructor call, and start again from the head after
 * each free. A null name is refused, and a reference count that would wrap
 * past 0xFFFF refuses the get instead. */
#include <marvesk/os/OS.h>
#include <marvesk/objcache/fileCache.h>

DSCache DODisplayCache;
u8 DOCacheInitialized;

void DSInitCache(DSCache* cache)
{
    DSCacheNode node;
    cache->purgeFlag = 0;
    DSInitList(&cache->list, &node, &node.link);
}

void CSHInitDisplayCache(void)
{
    DSInitCache(&DODisplayCache);
    DOCacheInitialized = 1;
}

DSCacheNode* DSAddCacheNode(DSCache* cache, const char* name, void* data, DSCacheDestructor destructor)
{
    DSCacheNode* node;
    if (!name)
        return 0;
    node = (DSCacheNode*)OSAllocFromHeap(__OSCurrHeap, sizeof(DSCacheNode));
    if (!node)
        return 0;
    node->name = (char*)OSAllocFromHeap(__OSCurrHeap, Strlen(name) + 1);
    if (!node->name) {
        /* Nothing is added, and the half-made node is not leaked. */
        OSFreeToHeap(__OSCurrHeap, node);
        return 0;
    }
    Strcpy(node->name, name);
    node->link.prev = 0;
    node->link.next = 0;
    node->data = data;
    node->destructor = destructor;
    node->refCount = 0;
    DSInsertListObject(&cache->list, 0, node);
    return node;
}

void* DSGetCacheObj(DSCache* cache, const char* name)
{
    if (!name)
        return 0;
    for (DSCacheNode* node = (DSCacheNode*)cache->list.head; node; node = (DSCacheNode*)node->link.next) {
        if (Strcmp(node->name, name) == 0) {
            /* One more would wrap to 0, and a later release would free an
             * object that is still referenced. */
            if (node->refCount == 0xFFFF)
                return 0;
            node->refCount++;
            return node->data;
        }
    }
    return 0;
}

static void FreeNode(DSCache* cache, DSCacheNode* node)
{
    DSRemoveListObject(&cache->list, node);
    if (node->destructor)
        node->destructor(&node->data);
    OSFreeToHeap(__OSCurrHeap, node->name);
    OSFreeToHeap(__OSCurrHeap, node);
}

void DSReleaseCacheObj(DSCache* cache, void* data)
{
    if (!data)
        return;
    for (DSCacheNode* node = (DSCacheNode*)cache->list.head; node; node = (DSCacheNode*)node->link.next) {
        if (node->data == data) {
            if (node->refCount)
                node->refCount--;
            if (node->refCount == 0 && cache->purgeFlag == 0)
                FreeNode(cache, node);
            return;
        }
    }
}

void DSPurgeCache(DSCache* cache)
{
    DSCacheNode* node = (DSCacheNode*)cache->list.head;
    while (node) {
        if (node->refCount == 0) {
            FreeNode(cache, node);
            node = (DSCacheNode*)cache->list.head;
        } else {
            node = (DSCacheNode*)node->link.next;
        }
    }
}

void DSEmptyCache(DSCache* cache)
{
    DSCacheNode* node;
    while ((node = (DSCacheNode*)cache->list.head) != 0)
        FreeNode(cache, node);
}

void DSSetCachePurgeFlag(DSCache* cache, u8 flag)
{
    cache->purgeFlag = flag;
}
