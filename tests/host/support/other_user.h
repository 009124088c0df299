// Running a piece of a test as another user (uid and gid 65534, "nobody"),
// for tests that run as root and check what that user can and cannot do.
#ifndef KIT_TEST_OTHER_USER_H
#define KIT_TEST_OTHER_USER_H

#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

namespace kittest {

constexpr uid_t kOtherUser = 65534;
constexpr gid_t kOtherGroup = 65534;

// Runs `body` in a child as uid and gid 65534 with no other groups, in
// `folder` (entered first, so the path above it need not be open to that
// user); its result is the child's exit status (255 when the user could
// not be taken, 128 + the signal when a signal ended it).
inline int asOtherUser(const std::filesystem::path& folder, const std::function<int()>& body)
{
    const pid_t child = ::fork();
    if (child == 0) {
        if (::chdir(folder.c_str()) != 0 || ::setgroups(0, nullptr) != 0 || ::setgid(kOtherGroup) != 0 ||
            ::setuid(kOtherUser) != 0)
            ::_exit(255);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace kittest

#endif
