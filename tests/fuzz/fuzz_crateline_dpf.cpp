// crateline's unpacking: the packed data, the disc header and file-system
// table read out of it, and the items named from the table, written under
// a fresh folder that is removed after each input.
#include <filesystem>

#include "crateline.h"
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::enterPrivateFolder();
    fuzz::writeInput("in.dpf", data, size);
    gState = CratelineState{};
    gState.programName = "crateline";
    fuzz::runTarget([] {
        UnpackDpf("in.dpf", "out", "out/in.dlf");
        return 0;
    });
    std::error_code ec;
    std::filesystem::remove_all("out", ec);
    return 0;
}
