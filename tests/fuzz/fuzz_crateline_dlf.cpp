// crateline's layout-list reader.
#include "crateline.h"
#include "harness.h"

// Parses each input as a layout list and frees the result, resetting gState first so that no run
// inherits the last one's state.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::enterPrivateFolder();
    fuzz::writeInput("in.dlf", data, size);
    gState = CratelineState{};
    gState.programName = "crateline";
    fuzz::runTarget([] {
        DlfList* list = ReadDlf("in.dlf");
        FreeDlfList(list);
        return 0;
    });
    return 0;
}
