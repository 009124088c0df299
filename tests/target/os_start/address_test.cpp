// Address conversion across the window boundaries; checking builds stop
// the program on an address outside the window.
#include "fk_gtest.h"

#include <string>

namespace {

using fk::FkTest;

#ifdef KIT_OPTIMISED_BUILD
// Checks the six address conversions between physical addresses, the cached window at 0x80000000
// and the uncached window at 0xC0000000, each window 0x10000000 bytes long. The table gives an
// input and either its result or a refusal; call() picks the conversion and reduces pointers and
// integers to a u32. Valid inputs must convert in both builds. For the others, kOptimised decides
// between plain arithmetic without a panic and a panic that names the function.
constexpr bool kOptimised = true;
#else
constexpr bool kOptimised = false;
#endif

// The values index kNames, so both lists must keep the same order; the names also form the
// expected panic text.
enum Fn { kPhysToCached, kPhysToUncached, kCachedToPhys, kUncachedToPhys, kCachedToUncached, kUncachedToCached };
const char* const kNames[] = {"OSPhysicalToCached", "OSPhysicalToUncached", "OSCachedToPhysical",
                              "OSUncachedToPhysical", "OSCachedToUncached", "OSUncachedToCached"};

u32 call(Fn fn, u32 a)
{
    // Widening through uintptr_t first matches the integer to the pointer size before the cast.
    const void* p = reinterpret_cast<const void*>(static_cast<uintptr_t>(a));
    switch (fn) {
    case kPhysToCached: return static_cast<u32>(reinterpret_cast<uintptr_t>(OSPhysicalToCached(a)));
    case kPhysToUncached: return static_cast<u32>(reinterpret_cast<uintptr_t>(OSPhysicalToUncached(a)));
    case kCachedToPhys: return OSCachedToPhysical(p);
    case kUncachedToPhys: return OSUncachedToPhysical(p);
    case kCachedToUncached: return static_cast<u32>(reinterpret_cast<uintptr_t>(OSCachedToUncached(p)));
    case kUncachedToCached: return static_cast<u32>(reinterpret_cast<uintptr_t>(OSUncachedToCached(p)));
    }
    return 0;
}

// out is compared only when ok is true; refused inputs carry 0 there as a filler.
struct Case {
    Fn fn;
    u32 in;
    bool ok;
    u32 out;
};

// The rows sit on the window edges: for the cached window, 0x80000000 and 0x8FFFFFFF pass, while
// 0x7FFFFFFF and 0x90000000 are refused. An address from the other window is refused too, such as
// 0xC0000000 given to OSCachedToPhysical.
const Case kCases[] = {
    {kPhysToCached, 0x00000000, true, 0x80000000},   {kPhysToCached, 0x000000CC, true, 0x800000CC},
    {kPhysToCached, 0x0FFFFFFF, true, 0x8FFFFFFF},   {kPhysToCached, 0x10000000, false, 0},
    {kPhysToCached, 0xFFFFFFFF, false, 0},           {kPhysToUncached, 0x0C003024, true, 0xCC003024},
    {kPhysToUncached, 0x0FFFFFFF, true, 0xCFFFFFFF}, {kPhysToUncached, 0x10000000, false, 0},
    {kCachedToPhys, 0x80000000, true, 0x00000000},   {kCachedToPhys, 0x8FFFFFFF, true, 0x0FFFFFFF},
    {kCachedToPhys, 0x7FFFFFFF, false, 0},           {kCachedToPhys, 0x90000000, false, 0},
    {kCachedToPhys, 0xC0000000, false, 0},           {kUncachedToPhys, 0xCC003024, true, 0x0C003024},
    {kUncachedToPhys, 0xC0000000, true, 0x00000000}, {kUncachedToPhys, 0xCFFFFFFF, true, 0x0FFFFFFF},
    {kUncachedToPhys, 0xBFFFFFFF, false, 0},         {kUncachedToPhys, 0xD0000000, false, 0},
    {kUncachedToPhys, 0x80000000, false, 0},         {kCachedToUncached, 0x80001000, true, 0xC0001000},
    {kCachedToUncached, 0x8FFFFFFF, true, 0xCFFFFFFF}, {kCachedToUncached, 0x90000000, false, 0},
    {kCachedToUncached, 0x7FFFFFFF, false, 0},       {kUncachedToCached, 0xC0001000, true, 0x80001000},
    {kUncachedToCached, 0xCFFFFFFF, true, 0x8FFFFFFF}, {kUncachedToCached, 0xBFFFFFFF, false, 0},
    {kUncachedToCached, 0xD0000000, false, 0},
};

TEST_F(FkTest, ConversionsAcrossWindowBoundaries)
{
    for (const Case& c : kCases) {
        // std::to_string prints decimal, so a failure at 0x10000000 is reported as 268435456.
        SCOPED_TRACE(std::string(kNames[c.fn]) + " " + std::to_string(c.in));
        if (c.ok) {
            FK_EXPECT_NO_PANIC(EXPECT_EQ(call(c.fn, c.in), c.out));
        } else if (kOptimised) {
            // No check in the optimised build: the plain arithmetic.
            FK_EXPECT_NO_PANIC(call(c.fn, c.in));
        } else {
            FK_EXPECT_PANIC(std::string(kNames[c.fn]) + "(): illegal address.", call(c.fn, c.in));
            // Read after the panic has been caught, since it describes the panic just raised.
            EXPECT_STREQ(fk_panic_file(), "OSAddress");
        }
    }
}

} // namespace
