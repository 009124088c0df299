// What a file is at one moment (its bytes, permission bits, inode, owner
// and group, its name followed), to hold against what it is later.
#ifndef KIT_TEST_FILE_STATE_H
#define KIT_TEST_FILE_STATE_H

#include <sys/stat.h>

#include <filesystem>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "kit_test_support.h"

namespace kittest {

struct FileState {
    std::string bytes;
    mode_t mode = 0;
    ino_t inode = 0;
    uid_t owner = 0;
    gid_t group = 0;
    bool operator==(const FileState&) const = default;
};

inline FileState fileStateOf(const std::filesystem::path& p)
{
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return {readText(p), mode_t(st.st_mode & 07777), st.st_ino, st.st_uid, st.st_gid};
}

inline std::ostream& operator<<(std::ostream& out, const FileState& s)
{
    return out << "owner " << s.owner << ", group " << s.group << ", mode " << std::oct << s.mode << std::dec
               << ", inode " << s.inode << ", " << s.bytes.size() << " bytes starting \"" << s.bytes.substr(0, 16)
               << "\"";
}

} // namespace kittest

#endif
