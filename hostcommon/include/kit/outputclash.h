// Guards every tool's outputs against its own inputs: a run that would open
// one of its inputs for writing (by the same path, through another path, a
// hard link or a symbolic link) is refused before any output is opened, so
// nothing is truncated. Each tool prints its own message.
//
// Two names are one file when both exist and share device and inode; when
// either does not exist yet, when they resolve to the same path (the output
// would be created where the input is then looked for).
#ifndef KIT_OUTPUTCLASH_H
#define KIT_OUTPUTCLASH_H

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace kit {

inline bool sameFileOrPath(const std::string& a, const std::string& b)
{
    if (a == b)
        return true;
    struct stat sa {}, sb {};
    const bool haveA = ::stat(a.c_str(), &sa) == 0, haveB = ::stat(b.c_str(), &sb) == 0;
    if (haveA && haveB)
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    if (haveA != haveB)
        return false;
    std::error_code ea, eb;
    const auto ca = std::filesystem::weakly_canonical(a, ea), cb = std::filesystem::weakly_canonical(b, eb);
    return !ea && !eb && ca == cb;
}

struct OutputClash {
    std::string output;
    std::string other;  // the input, or an earlier output, it would write over
};

// The first output that names one of the inputs or an earlier output.
inline std::optional<OutputClash> findOutputClash(std::span<const std::string> outputs,
                                                  std::span<const std::string> inputs)
{
    for (size_t i = 0; i < outputs.size(); ++i) {
        for (const std::string& input : inputs)
            if (sameFileOrPath(outputs[i], input))
                return OutputClash{outputs[i], input};
        for (size_t j = 0; j < i; ++j)
            if (sameFileOrPath(outputs[i], outputs[j]))
                return OutputClash{outputs[i], outputs[j]};
    }
    return std::nullopt;
}

} // namespace kit

#endif
