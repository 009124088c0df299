/*
 * Runs the PowerPC assembler, readelf and shell commands as child processes and turns readelf's
 * text into tables the module tests can look values up in. assemble and sh record a non-zero exit
 * as a non-fatal test failure and still return, so the caller carries on with an absent object or
 * partial output. sections and symbols leave the exit status unchecked and keep the lines that
 * match their pattern, so a failed readelf shows up as an empty table.
 */
#include "ppc_tools.h"

#include <regex>
#include <sstream>

namespace fs = std::filesystem;

namespace ppc {

fs::path assemble(const fs::path& dir, const std::string& name, const std::string& source)
{
    fs::path src = dir / (name + ".s");
    fs::path obj = dir / (name + ".o");
    kittest::writeText(src, source);
    auto r = kittest::run({"powerpc-linux-gnu-as", "-a32", "-mbig", "-mregnames", "-o", obj.string(), src.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    return obj;
}

std::string python()
{
    return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

std::string sh(const fs::path& dir, const std::string& command)
{
    auto r = kittest::shell(command, dir);
    EXPECT_EQ(r.status, 0) << command << "\n" << r.err;
    return r.out;
}

std::map<std::string, Section> sections(const fs::path& file)
{
    std::map<std::string, Section> out;
    auto r = kittest::run({"powerpc-linux-gnu-readelf", "-S", "-W", file.string()});
    // The name group may be empty, so the nameless row 0 matches too and is stored under "".
    // Address, offset and size are hexadecimal without a prefix.
    std::regex line(R"(\[\s*(\d+)\]\s+(\S*)\s+(\S+)\s+([0-9a-f]{8})\s+([0-9a-f]{6,8})\s+([0-9a-f]{6,8}))");
    std::istringstream in(r.out);
    std::string text;
    std::smatch m;
    while (std::getline(in, text)) {
        if (!std::regex_search(text, m, line)) continue;
        Section s;
        s.index = std::stoi(m[1]);
        s.type = m[3];
        s.addr = uint32_t(std::stoul(m[4], nullptr, 16));
        s.offset = uint32_t(std::stoul(m[5], nullptr, 16));
        s.size = uint32_t(std::stoul(m[6], nullptr, 16));
        // A later section of the same name replaces the earlier one.
        out[m[2]] = s;
    }
    return out;
}

std::vector<std::pair<std::string, Symbol>> symbols(const fs::path& file)
{
    std::vector<std::pair<std::string, Symbol>> out;
    auto r = kittest::run({"powerpc-linux-gnu-readelf", "-s", "-W", file.string()});
    // Value is hexadecimal but size is decimal; the visibility column is matched and dropped.
    // Nameless symbols stay in the list with an empty name.
    std::regex line(R"(^\s*\d+:\s+([0-9a-f]{8})\s+(\d+)\s+(\S+)\s+(\S+)\s+\S+\s+(\S+)\s*(\S*))");
    std::istringstream in(r.out);
    std::string text;
    std::smatch m;
    while (std::getline(in, text)) {
        if (!std::regex_search(text, m, line)) continue;
        Symbol s{uint32_t(std::stoul(m[1], nullptr, 16)), uint32_t(std::stoul(m[2])), m[3], m[4], m[5]};
        out.emplace_back(m[6], s);
    }
    return out;
}

} // namespace ppc
