// GoogleTest glue for the fake kit: a clean world before every test,
// catching code that does not return, and the FkTest fixture whose
// TearDown checks that the module left interrupts enabled.
#ifndef FK_GTEST_H
#define FK_GTEST_H

#include "fakekit.h"

#include <gtest/gtest.h>
#include <string>

namespace fk {

struct Escape {
    int kind;   // FK_ESC_*; FK_ESC_NONE when the code returned
    u32 value;
};

// Runs fn; returns how it ended. An escape (OSPanic, OSLoadContext, a reset
// model...) lands here with the interrupt state of the call restored.
template <class F> Escape catchEscape(F&& fn)
{
    FkCatch c;
    fk_catch_push(&c);
    if (sigsetjmp(c.jmp, 1) == 0) {
        fn();
        fk_catch_pop(&c);
        return Escape{FK_ESC_NONE, 0};
    }
    return Escape{c.kind, c.value};
}

// Checks the module left interrupts enabled; the fixture calls it.
inline void expectCleanEnd()
{
    EXPECT_TRUE(fk_irq_enabled()) << "interrupts left disabled at the end of the test";
}

class FkTest : public ::testing::Test {
protected:
    void SetUp() override { fk_reset(); }
    void TearDown() override { expectCleanEnd(); }
};

} // namespace fk

// Expects stmt to end in OSPanic with exactly this formatted message.
#define FK_EXPECT_PANIC(text, stmt)                                                  \
    do {                                                                             \
        ::fk::Escape fk_e_ = ::fk::catchEscape([&] { stmt; });                       \
        if (fk_e_.kind != FK_ESC_PANIC)                                              \
            ADD_FAILURE() << "expected OSPanic \"" << (text) << "\" from: " #stmt;   \
        else                                                                         \
            EXPECT_EQ(std::string(text), std::string(fk_panic_message()));           \
    } while (0)

// Expects stmt not to panic (fails with the panic's text otherwise).
#define FK_EXPECT_NO_PANIC(stmt)                                                     \
    do {                                                                             \
        ::fk::Escape fk_e_ = ::fk::catchEscape([&] { stmt; });                       \
        EXPECT_EQ(fk_e_.kind, FK_ESC_NONE) << "escape from " #stmt ": " << fk_panic_message(); \
    } while (0)

#endif
