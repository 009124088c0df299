// Entry points of nibblecraft as a program binds them by name at start-up
// (NibblecraftApi), as the kit's sound tools do. The binder takes any lookup
// function (name -> address), such as dlsym on the handle that
// dlopen("libnibblecraft.so", RTLD_NOW | RTLD_LOCAL) returned:
//     bindNibblecraftApi(api, [&](const char* name) { return dlsym(handle, name); })
#ifndef NIBBLECRAFT_NIBBLECRAFT_API_H
#define NIBBLECRAFT_NIBBLECRAFT_API_H

#include <type_traits>

#include "nibblecraft/nibblecraft.h"

struct NibblecraftApi {
    int (*decode)(const uint8_t*, int16_t*, const WTADPCM*, uint32_t) = nullptr;
    int (*encode)(const int16_t*, uint8_t*, WTADPCM*, uint32_t) = nullptr;
    uint32_t (*getBytesForAdpcmBuffer)(uint32_t) = nullptr;
    uint32_t (*getBytesForAdpcmInfo)(void) = nullptr;
    uint32_t (*getBytesForAdpcmSamples)(uint32_t) = nullptr;
    uint32_t (*getBytesForPcmBuffer)(uint32_t) = nullptr;
    uint32_t (*getBytesForPcmSamples)(uint32_t) = nullptr;
    void (*getLoopContext)(const uint8_t*, WTADPCM*, uint32_t) = nullptr;
    uint32_t (*getNibbleAddress)(uint32_t) = nullptr;
    uint32_t (*getNibblesForNSamples)(uint32_t) = nullptr;
    uint32_t (*getSampleForAdpcmNibble)(uint32_t) = nullptr;
};

// Binds every entry; false when any is missing.
template <class Lookup>
bool bindNibblecraftApi(NibblecraftApi& api, Lookup&& lookup)
{
    bool ok = true;
    auto bind = [&](auto& slot, const char* name) {
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(lookup(name));
        ok = ok && slot != nullptr;
    };
    bind(api.getBytesForAdpcmBuffer, "getBytesForAdpcmBuffer");
    bind(api.getBytesForAdpcmSamples, "getBytesForAdpcmSamples");
    bind(api.getBytesForPcmBuffer, "getBytesForPcmBuffer");
    bind(api.getBytesForPcmSamples, "getBytesForPcmSamples");
    bind(api.getNibbleAddress, "getNibbleAddress");
    bind(api.getNibblesForNSamples, "getNibblesForNSamples");
    bind(api.getSampleForAdpcmNibble, "getSampleForAdpcmNibble");
    bind(api.getBytesForAdpcmInfo, "getBytesForAdpcmInfo");
    bind(api.encode, "encode");
    bind(api.decode, "decode");
    bind(api.getLoopContext, "getLoopContext");
    return ok;
}

#endif
