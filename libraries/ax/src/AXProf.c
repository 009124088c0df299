/* Audio frame profile ring. __AXGetCurrentProfile runs in the audio
 * interrupt; AXGetProfile runs in the application and resets the index
 * with interrupts disabled. A ring longer than the collection interval is
 * the application's business: the index wraps and old records are
 * overwritten. */
#define MV_MODULE_FILE "AXProf.c"
#include <marvesk/os/OS.h>
#include <marvesk/ax/AXProf.h>

AXPROFILE* __AXProfile;
u32 __AXMaxProfiles;
u32 __AXCurrentProfile;
u32 __AXProfileInitialized;

void AXInitProfile(AXPROFILE* profile, u32 maxProfiles)
{
    ASSERTLINE(__LINE__, profile);
    ASSERTLINE(__LINE__, maxProfiles);
    /* No ring to use: keep the one in place (if any) rather than stop
     * profiling. */
    if (!profile || maxProfiles == 0)
        return;
    __AXProfile = profile;
    __AXMaxProfiles = maxProfiles;
    __AXCurrentProfile = 0;
    __AXProfileInitialized = 1;
}

AXPROFILE* __AXGetCurrentProfile(void)
{
    /* AXInitProfile never installs an empty ring; the test guards against
     * one set through the globals, handing out nothing rather than
     * dividing by zero or writing through a null ring. */
    if (!__AXProfileInitialized || !__AXProfile || __AXMaxProfiles == 0)
        return 0;
    AXPROFILE* p = &__AXProfile[__AXCurrentProfile];
    __AXCurrentProfile = (__AXCurrentProfile + 1) % __AXMaxProfiles;
    return p;
}

u32 AXGetProfile(void)
{
    BOOL enabled = OSDisableInterrupts();
    u32 n = __AXCurrentProfile;
    __AXCurrentProfile = 0;
    OSRestoreInterrupts(enabled);
    return n ? n - 1 : 0;
}
