// Directory update, erase, rename and entry status against the card model
// and the card-core fake.
#include "card_fixture.h"

namespace {
using namespace cardtest;
}  // namespace
