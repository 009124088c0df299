// Shared set-up of the memory-card tests: a clean library (CARDInit on
// zeroed control blocks), a card model in slot 0, formatted and mounted
// through the card-core fake, and recorders of the completion callbacks.
#ifndef CARD_FIXTURE_H
#define CARD_FIXTURE_H

#include "fk_cardcore.h"
#include "fk_gtest.h"

#include <marvesk/card/CARDPriv.h>
#include <marvesk/os/OSReset.h>

#include <string>
#include <vector>

namespace cardtest {

#ifdef CARD_LIB_OPTIMISED
constexpr bool kChecking = false;
#else
constexpr bool kChecking = true;
#endif

// Work area (5 x 8 KB) and a data buffer in the console's memory window.
constexpr u32 kWorkArea = 0x80400000u;
constexpr u32 kBuffer = 0x80500000u;

inline u8* at(u32 addr) { return reinterpret_cast<u8*>(static_cast<uintptr_t>(addr)); }

// The reset record CARDInit registered (the test's own recorder).
extern OSResetFunctionInfo* gResetInfo;
extern int gResetRegistrations;

// Calls of one callback kind: "chan:result", in order.
struct Calls {
    std::vector<std::string> seen;
    std::string text() const;
    void clear() { seen.clear(); }
};
extern Calls gTx, gExi, gApi, gExt;
void txCallback(s32 chan, s32 result);
void exiCallback(s32 chan, s32 result);
void apiCallback(s32 chan, s32 result);
void extCallback(s32 chan, s32 result);

// Big-endian 16-bit value at p.
inline u16 be16(const u8* p) { return static_cast<u16>(p[0] << 8 | p[1]); }

class CardTest : public fk::FkTest {
protected:
    void SetUp() override;
    // Plugs, formats and mounts slot chan (NULL geometry: the model's default).
    void mount(s32 chan, const FkCardGeometry* g);
    // Runs events and the virtual clock until nothing is pending.
    void settle();
    CARDControl* card(s32 chan = 0) { return &__CARDBlock[chan]; }
    u8* workArea() { return at(kWorkArea); }
};

} // namespace cardtest

#endif
