// Named object cache: reference counts, name matching and the two purge
// policies, followed step by step on the fake kit's heap and DS lists.
#include "fk_gtest.h"
#include "fk_objcache.h"

#include <marvesk/objcache/fileCache.h>

#include <string>
#include <vector>

namespace {

// Follows a cache of named objects through adding, lookup, release, purging and emptying, on a
// heap and list that trace their calls. Lookup by name adds a reference and release by data
// pointer drops one. With the purge flag clear, an object is freed when its last reference goes;
// with it set, the object waits for a purge. The fixture starts each test with an empty cache, and
// destructors record their calls in gDtors, so the tests can check who was freed, in what order,
// and that no heap block is left.
struct DtorCall {
    // Kept for comparing addresses; it points into a node that is freed after the destructor
    // returns.
    void** field;
    // Copied during the call, while the node still exists.
    void* data;
};
std::vector<DtorCall> gDtors;

// The trace entry places the destructor call among the heap and list calls.
void recordDtor(void** field)
{
    gDtors.push_back({field, *field});
    fk_trace("dtor");
}

class FileCache : public fk::FkTest {
protected:
    void SetUp() override
    {
        fk::FkTest::SetUp();
        gDtors.clear();
        // A nonzero flag before the init, so that a test can see DSInitCache clear it.
        cache.purgeFlag = 0x55;
        DSInitCache(&cache);
    }
    // Counts the nodes by having the kit check the list.
    int nodes() { return fk_ds_check_list(&cache.list); }
    DSCache cache;
    // The cache stores the addresses of these; their values play no part.
    int objA = 1, objB = 2, objC = 3;
};

TEST_F(FileCache, InitGivesAnEmptyListLinkedThroughTheFirstMember)
{
    EXPECT_EQ(cache.purgeFlag, 0);
    // Offset 0 means that the list link lies at the start of a node, so a link pointer and its
    // node pointer are the same address.
    EXPECT_EQ(cache.list.offset, 0u);
    EXPECT_EQ(cache.list.head, nullptr);
    EXPECT_EQ(cache.list.tail, nullptr);

    // Spoils the state of the global cache so that the checks below prove the init resets it.
    DODisplayCache.purgeFlag = 9;
    DOCacheInitialized = 0;
    CSHInitDisplayCache();
    EXPECT_EQ(DOCacheInitialized, 1);
    EXPECT_EQ(DODisplayCache.purgeFlag, 0);
    EXPECT_EQ(DODisplayCache.list.head, nullptr);
    EXPECT_EQ(DSAddCacheNode(&DODisplayCache, "d", &objA, nullptr) != nullptr, true);
    EXPECT_EQ(DSGetCacheObj(&DODisplayCache, "d"), &objA);
    DSEmptyCache(&DODisplayCache);
    EXPECT_EQ(fk_heap_live_blocks(), 0);
}

TEST_F(FileCache, AddCopiesTheNameAndStartsUnreferenced)
{
    char name[] = "wall.gdl";
    fk_trace_clear();
    DSCacheNode* node = DSAddCacheNode(&cache, name, &objA, recordDtor);
    ASSERT_NE(node, nullptr);
    // Node first, then nine bytes for the eight characters and terminator of the name. The list is
    // touched after both allocations have succeeded, so a failure needs no unlinking.
    EXPECT_EQ(std::string(fk_trace_text()),
              "OSAllocFromHeap 0 " + std::to_string(sizeof(DSCacheNode)) +
                  " | OSAllocFromHeap 0 9 | DSInsertListObject");
    EXPECT_NE(node->name, name);
    name[0] = 'h'; // the cache keeps its own copy
    EXPECT_STREQ(node->name, "wall.gdl");
    EXPECT_EQ(node->data, &objA);
    EXPECT_EQ(node->destructor, &recordDtor);
    EXPECT_EQ(node->refCount, 0);
    EXPECT_EQ(cache.list.head, node);
    EXPECT_EQ(nodes(), 1);
    // One block is the node and the other its copy of the name.
    EXPECT_EQ(fk_heap_live_blocks(), 2);
}

TEST_F(FileCache, CountsReferencesAndFreesAtOnceWithPurgeFlagClear)
{
    DSCacheNode* node = DSAddCacheNode(&cache, "a", &objA, recordDtor);
    EXPECT_EQ(DSGetCacheObj(&cache, "a"), &objA);
    EXPECT_EQ(DSGetCacheObj(&cache, "a"), &objA);
    EXPECT_EQ(node->refCount, 2);
    DSReleaseCacheObj(&cache, &objA);
    EXPECT_EQ(node->refCount, 1);
    EXPECT_TRUE(gDtors.empty());
    // Taken before the last release, because the node is gone afterwards; from then on the pointer
    // is merely compared.
    void** field = &node->data;
    fk_trace_clear();
    DSReleaseCacheObj(&cache, &objA);
    ASSERT_EQ(gDtors.size(), 1u);
    // The destructor gets the node's data field, not the data.
    EXPECT_EQ(gDtors[0].field, field);
    EXPECT_EQ(gDtors[0].data, &objA);
    // The node leaves the list before its destructor runs, so a destructor that calls back into
    // the cache no longer finds it.
    EXPECT_EQ(std::string(fk_trace_text()), "DSRemoveListObject | dtor | OSFreeToHeap 0 | OSFreeToHeap 0");
    EXPECT_EQ(nodes(), 0);
    EXPECT_EQ(fk_heap_live_blocks(), 0);
    EXPECT_EQ(DSGetCacheObj(&cache, "a"), nullptr);
}

TEST_F(FileCache, PurgeFlagKeepsUnreferencedObjectsUntilPurge)
{
    DSSetCachePurgeFlag(&cache, 1);
    EXPECT_EQ(cache.purgeFlag, 1);
    DSCacheNode* a = DSAddCacheNode(&cache, "a", &objA, recordDtor);
    DSAddCacheNode(&cache, "b", &objB, recordDtor);
    DSCacheNode* c = DSAddCacheNode(&cache, "c", &objC, nullptr);
    DSGetCacheObj(&cache, "a");
    DSGetCacheObj(&cache, "a");
    DSGetCacheObj(&cache, "b");
    DSReleaseCacheObj(&cache, &objA);
    DSReleaseCacheObj(&cache, &objA);
    // The count is back at 0, but the flag holds the node in the list.
    EXPECT_EQ(a->refCount, 0);
    EXPECT_EQ(nodes(), 3);
    EXPECT_TRUE(gDtors.empty());
    // Purge frees a (0 references) and c (never referenced, no destructor)
    // and keeps b.
    DSPurgeCache(&cache);
    ASSERT_EQ(gDtors.size(), 1u);
    EXPECT_EQ(gDtors[0].data, &objA);
    EXPECT_EQ(nodes(), 1);
    EXPECT_EQ(DSGetCacheObj(&cache, "b"), &objB);
    EXPECT_EQ(DSGetCacheObj(&cache, "c"), nullptr);
    (void)c;
    // The two blocks are b's node and name.
    EXPECT_EQ(fk_heap_live_blocks(), 2);
}

TEST_F(FileCache, ReleasingAnUnreferencedObjectFreesIt)
{
    DSCacheNode* node = DSAddCacheNode(&cache, "z", &objA, recordDtor);
    EXPECT_EQ(node->refCount, 0);
    // The count is already 0. The release must free the node rather than take the count below
    // zero.
    DSReleaseCacheObj(&cache, &objA);
    EXPECT_EQ(gDtors.size(), 1u);
    EXPECT_EQ(nodes(), 0);
    EXPECT_EQ(fk_heap_live_blocks(), 0);
}

TEST_F(FileCache, SameNameLookupFindsTheNodeNearerTheHead)
{
    DSCacheNode* first = DSAddCacheNode(&cache, "x", &objA, nullptr);
    DSCacheNode* second = DSAddCacheNode(&cache, "x", &objB, nullptr);
    // The fake DS list appends without a cursor: first is at the head.
    ASSERT_EQ(cache.list.head, first);
    EXPECT_EQ(DSGetCacheObj(&cache, "x"), &objA);
    EXPECT_EQ(first->refCount, 1);
    EXPECT_EQ(second->refCount, 0);
    // Release matches by data, not by name.
    DSReleaseCacheObj(&cache, &objB);
    EXPECT_EQ(nodes(), 1);
    EXPECT_EQ(DSGetCacheObj(&cache, "x"), &objA);
    EXPECT_EQ(first->refCount, 2);
    DSEmptyCache(&cache);
}

TEST_F(FileCache, NamesMatchWholeAndCaseSensitively)
{
    DSAddCacheNode(&cache, "tree", &objA, nullptr);
    // A prefix, a longer name, another case and the empty string: a match needs the same
    // characters and the same length.
    const char* misses[] = {"tre", "trees", "Tree", ""};
    for (const char* n : misses) EXPECT_EQ(DSGetCacheObj(&cache, n), nullptr) << n;
    EXPECT_EQ(DSGetCacheObj(&cache, nullptr), nullptr);
    EXPECT_EQ(DSGetCacheObj(&cache, "tree"), &objA);
    // The empty string is an ordinary name: it missed above because no node carried it, and it
    // matches now.
    DSAddCacheNode(&cache, "", &objB, nullptr);
    EXPECT_EQ(DSGetCacheObj(&cache, ""), &objB);
    DSEmptyCache(&cache);
}

TEST_F(FileCache, ReleasingNullOrUnknownDataDoesNothing)
{
    DSCacheNode* node = DSAddCacheNode(&cache, "a", &objA, recordDtor);
    DSGetCacheObj(&cache, "a");
    fk_trace_clear();
    DSReleaseCacheObj(&cache, nullptr);
    DSReleaseCacheObj(&cache, &objB);
    EXPECT_EQ(node->refCount, 1);
    // An empty trace shows that neither release reached the list or the heap.
    EXPECT_EQ(fk_trace_count(), 0);
    DSEmptyCache(&cache);
}

TEST_F(FileCache, EmptyFreesEveryNodeAlsoReferencedOnes)
{
    DSSetCachePurgeFlag(&cache, 1);
    DSAddCacheNode(&cache, "a", &objA, recordDtor);
    DSAddCacheNode(&cache, "b", &objB, recordDtor);
    DSAddCacheNode(&cache, "c", &objC, recordDtor);
    // Two references on b, which would keep it through a purge but not through DSEmptyCache.
    DSGetCacheObj(&cache, "b");
    DSGetCacheObj(&cache, "b");
    DSEmptyCache(&cache);
    ASSERT_EQ(gDtors.size(), 3u);
    // Nodes are destroyed from head to tail, here the order in which they were added.
    EXPECT_EQ(gDtors[0].data, &objA);
    EXPECT_EQ(gDtors[1].data, &objB);
    EXPECT_EQ(gDtors[2].data, &objC);
    EXPECT_EQ(cache.list.head, nullptr);
    EXPECT_EQ(cache.list.tail, nullptr);
    EXPECT_EQ(fk_heap_live_blocks(), 0);
    DSEmptyCache(&cache); // an empty cache stays empty
    EXPECT_EQ(gDtors.size(), 3u);
}

TEST_F(FileCache, FailedAllocationAddsNothingAndLeaksNothing)
{
    // Index 0 fails the node's allocation. Index 1 fails the copy of the name, after which the
    // node already allocated has to be given back.
    for (int failAt : {0, 1}) {
        fk_heap_fail_at(failAt);
        EXPECT_EQ(DSAddCacheNode(&cache, "a", &objA, recordDtor), nullptr) << failAt;
        EXPECT_EQ(nodes(), 0);
        EXPECT_EQ(fk_heap_live_blocks(), 0) << failAt;
        EXPECT_EQ(DSGetCacheObj(&cache, "a"), nullptr);
    }
    // Index -1 turns the scripted failure off.
    fk_heap_fail_at(-1);
    EXPECT_NE(DSAddCacheNode(&cache, "a", &objA, recordDtor), nullptr);
    DSEmptyCache(&cache);
}

// A destructor that also releases the object gReleaseInDtor (of gDtorCache).
DSCache* gDtorCache;
void* gReleaseInDtor;
// Records its own call before the nested release, so a stands ahead of b in gDtors even when b is
// freed inside that release.
void releasingDtor(void** field)
{
    recordDtor(field);
    DSReleaseCacheObj(gDtorCache, gReleaseInDtor);
}

TEST_F(FileCache, DestructorReleasingAnotherObjectDuringAWalk)
{
    // a's destructor releases b (one reference); with the purge flag clear
    // that frees b at once, under the walk that was about to visit it. The
    // walk goes on safely and every object is freed exactly once.
    struct Row { u8 purgeFlag; bool empty; };
    const Row rows[] = {{0, true}, {1, true}, {0, false}, {1, false}};
    for (const Row& r : rows) {
        gDtors.clear();
        DSInitCache(&cache);
        gDtorCache = &cache;
        gReleaseInDtor = &objB;
        DSAddCacheNode(&cache, "a", &objA, releasingDtor);
        DSAddCacheNode(&cache, "b", &objB, recordDtor);
        DSAddCacheNode(&cache, "c", &objC, recordDtor);
        // This reference would keep b through a purge; the release made by a's destructor takes it
        // away.
        ASSERT_EQ(DSGetCacheObj(&cache, "b"), &objB);
        // Has to follow DSInitCache, which clears the flag.
        DSSetCachePurgeFlag(&cache, r.purgeFlag);
        if (r.empty)
            DSEmptyCache(&cache);
        else
            DSPurgeCache(&cache);
        std::vector<void*> freed;
        for (const DtorCall& d : gDtors) freed.push_back(d.data);
        // The order is the same in all four rows. With the flag clear, b goes inside a's
        // destructor; with it set, b's count drops to 0 and the walk frees it when it gets there.
        // A second visit to b would add a fourth entry.
        EXPECT_EQ(freed, (std::vector<void*>{&objA, &objB, &objC}))
            << "flag " << int(r.purgeFlag) << (r.empty ? " empty" : " purge");
        EXPECT_EQ(nodes(), 0);
        EXPECT_EQ(fk_heap_live_blocks(), 0);
    }
}

TEST_F(FileCache, GetThatWouldWrapTheCountFails)
{
    DSCacheNode* node = DSAddCacheNode(&cache, "a", &objA, recordDtor);
    // Set directly to one below the highest 16-bit count. The next lookup reaches 0xFFFF; one more
    // would wrap to 0 and make a referenced object look free, so it returns null and leaves the
    // count alone.
    node->refCount = 0xFFFE;
    EXPECT_EQ(DSGetCacheObj(&cache, "a"), &objA);
    EXPECT_EQ(node->refCount, 0xFFFF);
    EXPECT_EQ(DSGetCacheObj(&cache, "a"), nullptr);
    EXPECT_EQ(node->refCount, 0xFFFF);
    // Still referenced: a release does not free it.
    DSReleaseCacheObj(&cache, &objA);
    EXPECT_EQ(node->refCount, 0xFFFE);
    EXPECT_TRUE(gDtors.empty());
    DSEmptyCache(&cache);
}

TEST_F(FileCache, NullNameIsRefused)
{
    EXPECT_EQ(DSAddCacheNode(&cache, nullptr, &objA, recordDtor), nullptr);
    EXPECT_EQ(nodes(), 0);
    EXPECT_EQ(fk_heap_live_blocks(), 0);
    DSAddCacheNode(&cache, "a", &objA, recordDtor);
    EXPECT_EQ(DSGetCacheObj(&cache, nullptr), nullptr);
    // The null lookup neither matched node a nor added a reference to it.
    EXPECT_EQ(cache.list.head != nullptr && ((DSCacheNode*)cache.list.head)->refCount == 0, true);
    DSEmptyCache(&cache);
}

} // namespace
