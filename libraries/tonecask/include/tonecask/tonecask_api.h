// Entry points of tonecask as a tool binds them by name at start-up
// (TonecaskApi); the binder takes any lookup function (name -> address).
#ifndef TONECASK_TONECASK_API_H
#define TONECASK_TONECASK_API_H

#include <type_traits>

#include "tonecask/tonecask.h"

struct TonecaskApi {
    int (*getSoundInfo)(const char*, SoundInfo*) = nullptr;
    int (*getSoundSamples)(const char*, SoundInfo*, void*) = nullptr;
    int (*getSoundAnnouncedSamples)(const char*, uint32_t*) = nullptr;
    int (*writeAiffFile)(const char*, const SoundInfo*, void*) = nullptr;
    int (*writeWaveFile)(const char*, const SoundInfo*, void*) = nullptr;
};

// Binds every entry; false when any is missing.
template <class Lookup>
bool bindTonecaskApi(TonecaskApi& api, Lookup&& lookup)
{
    bool ok = true;
    auto bind = [&](auto& slot, const char* name) {
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(lookup(name));
        ok = ok && slot != nullptr;
    };
    bind(api.getSoundInfo, "getSoundInfo");
    bind(api.getSoundSamples, "getSoundSamples");
    bind(api.getSoundAnnouncedSamples, "getSoundAnnouncedSamples");
    bind(api.writeWaveFile, "writeWaveFile");
    bind(api.writeAiffFile, "writeAiffFile");
    return ok;
}

#endif
