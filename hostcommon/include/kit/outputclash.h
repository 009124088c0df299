// Guards every tool's outputs against its own inputs: a run that would open
// one of its inputs for writing (by the same path, through another path, a
// hard link or a symbolic link) is refused before any output is opened, so
// nothing is truncated. Each tool prints its own message.
//
// Two names are one file when both exist and share device and inode; when
// neither exists yet, when they resolve to the same path (the output would
// be created where the input is then looked for).
#ifndef KIT_OUTPUTCLASH_H
#define KIT_OUTPUTCLASH_H

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kit {

// One name, looked up once.
class NamedFile {
public:
    explicit NamedFile(std::string path) : path_(std::move(path))
    {
        struct stat st {};
        exists_ = ::stat(path_.c_str(), &st) == 0;
        dev_ = st.st_dev;
        ino_ = st.st_ino;
    }
    const std::string& path() const { return path_; }

    bool sameAs(const NamedFile& other) const
    {
        if (path_ == other.path_)
            return true;
        if (exists_ && other.exists_)
            return dev_ == other.dev_ && ino_ == other.ino_;
        if (exists_ != other.exists_)
            return false;
        const auto& a = resolved();
        const auto& b = other.resolved();
        return a && b && *a == *b;
    }

private:
    const std::optional<std::filesystem::path>& resolved() const
    {
        if (!resolvedKnown_) {
            std::error_code ec;
            auto p = std::filesystem::weakly_canonical(path_, ec);
            if (!ec)
                resolved_ = std::move(p);
            resolvedKnown_ = true;
        }
        return resolved_;
    }

    std::string path_;
    bool exists_ = false;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    mutable bool resolvedKnown_ = false;
    mutable std::optional<std::filesystem::path> resolved_;
};

// A run's outputs, looked up once, to be checked against its inputs.
class OutputSet {
public:
    explicit OutputSet(std::span<const std::string> outputs)
    {
        for (const std::string& o : outputs)
            outputs_.emplace_back(o);
    }
    // The output that would write over `input`, or nullptr.
    const std::string* writesOver(const std::string& input) const
    {
        const NamedFile in(input);
        for (const NamedFile& o : outputs_)
            if (o.sameAs(in))
                return &o.path();
        return nullptr;
    }
    // An output named again by a later one: {later, earlier}.
    std::optional<std::pair<std::string, std::string>> repeated() const
    {
        for (size_t i = 0; i < outputs_.size(); ++i)
            for (size_t j = 0; j < i; ++j)
                if (outputs_[i].sameAs(outputs_[j]))
                    return std::make_pair(outputs_[i].path(), outputs_[j].path());
        return std::nullopt;
    }

private:
    std::vector<NamedFile> outputs_;
};

inline bool sameFileOrPath(const std::string& a, const std::string& b)
{
    return NamedFile(a).sameAs(NamedFile(b));
}

struct OutputClash {
    std::string output;
    std::string other;  // the input, or an earlier output, it would write over
};

// The first output that names one of the inputs or an earlier output.
inline std::optional<OutputClash> findOutputClash(std::span<const std::string> outputs,
                                                  std::span<const std::string> inputs)
{
    const OutputSet set(outputs);
    for (const std::string& input : inputs)
        if (const std::string* output = set.writesOver(input))
            return OutputClash{*output, input};
    if (auto twice = set.repeated())
        return OutputClash{twice->first, twice->second};
    return std::nullopt;
}

} // namespace kit

#endif
