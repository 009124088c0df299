/* Audio frame profile: the application lends the audio library a ring of
 * records; at the start of each audio frame the kit's frame routine takes
 * the next one (__AXGetCurrentProfile) and fills in its time stamps and
 * voice count; AXGetProfile collects them. */
#ifndef MARVESK_AX_AXPROF_H
#define MARVESK_AX_AXPROF_H

#include <marvesk/types.h>

MV_EXTERN_C_BEGIN

typedef struct _AXPROFILE {
    s64 axFrameStart;
    s64 auxProcessingStart;
    s64 auxProcessingEnd;
    s64 userCallbackStart;
    s64 userCallbackEnd;
    s64 axFrameEnd;
    u32 axNumVoices;
    u32 __padding;
} AXPROFILE;

MV_STATIC_ASSERT(sizeof(AXPROFILE) == 56);

extern AXPROFILE* __AXProfile;
extern u32 __AXMaxProfiles;
extern u32 __AXCurrentProfile;
extern u32 __AXProfileInitialized;

/* A null ring or 0 entries is ignored: the ring in place is kept. */
void AXInitProfile(AXPROFILE* profile, u32 maxProfiles);
/* Records handed out since the last collection, less the one in use;
 * the next frame starts again at record 0. */
u32 AXGetProfile(void);
/* The kit's frame routine: the next record of the ring, or null. */
AXPROFILE* __AXGetCurrentProfile(void);

MV_EXTERN_C_END

#endif
