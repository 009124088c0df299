// modweld: turns the PowerPC ELF relocatable objects of a program's modules,
// with the program's linked executable, into one relocatable module file per
// module (beside the object, extension ".rel") and the module path table
// (beside the executable, extension ".str": every module's absolute path
// with a zero byte, in id order). Without an executable it writes
// "import.lst" instead: every symbol the modules import, sorted byte-wise,
// once each, as four blanks, the name and a line feed.
//
// Inputs come from the command line and from response files ("@file": names
// separated by white space, '#' comments to the end of the line, a backslash
// takes the next character literally). Ids are given in command-line order:
// 0 for the executable, 1, 2, ... for the modules. Every output path is
// checked against every input and against the others before anything is
// written, so no input is overwritten and no module file replaces another.
// The outputs are written under temporary names and put in place together
// when the run succeeds: a failed run (unresolved references, a write
// error) leaves every earlier output as it was and no new file.
#include <algorithm>
#include <cassert>
#include <cctype>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "rel.hpp"

using namespace objtool;

namespace fs = std::filesystem;

namespace {

struct ElfFileEntry {
    std::string filename; // absolute path
    uint32_t nameOffset = 0;
    uint32_t nameSize = 0;
    std::unique_ptr<ElfFile> elfFile;
};

std::vector<ElfFileEntry> ElfFiles;
std::set<std::string_view> ImportNames;

void AddFile(std::string name)
{
    ConvertPath(name);
    std::error_code ec;
    fs::path full = name.empty() ? fs::path() : fs::absolute(name, ec);
    if (name.empty() || ec) {
        std::fprintf(stderr, "ERROR: invalid pathname '%s'.\n", name.c_str());
        Fail();
    }
    std::string filename = full.lexically_normal().string();
    for (const ElfFileEntry& e : ElfFiles) {
        if (e.filename == filename) {
            std::fprintf(stderr, "ERROR: duplicate filename '%s'.\n", name.c_str());
            Fail();
        }
    }
    try {
        ElfFiles.push_back({filename, 0, 0, nullptr});
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "ERROR: ins. memory\n");
        Fail();
    }
}

void ReadResponseFile(std::string path)
{
    FilePtr stream(PathOpen(path, "r"));
    if (!stream) {
        std::fprintf(stderr, "ERROR: cannot open response file '%s'\n", path.c_str());
        Fail();
    }
    // Names have no length limit: a name cut short could open another file.
    std::string name;
    auto flush = [&] {
        if (!name.empty()) AddFile(name);
        name.clear();
    };
    for (int c = std::fgetc(stream.get()); c != EOF; c = std::fgetc(stream.get())) {
        if (c == '\\') {
            c = std::fgetc(stream.get());
            if (c == EOF) break;
            name += char(c);
        } else if (c == '#') {
            flush();
            while (c != EOF && c != '\n') c = std::fgetc(stream.get());
            if (c == EOF) break;
        } else if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') {
            flush();
        } else {
            name += char(c);
        }
    }
    flush();
}

void CollectImportNames(const ElfFile& module)
{
    ForEachTakenSection(module, [&](Elf32_Shdr& s) {
        uint32_t n = 0;
        const Elf32_Rela* relas = GetRelas(module, s, &n);
        for (uint32_t i = 0; i < n; ++i)
            if (GetSymbol(module, ELF32_R_SYM(relas[i].r_info))->st_shndx == SHN_UNDEF)
                ImportNames.insert(RelocationSymbolName(module, relas[i]));
    });
}

void WriteImportList(FILE* stream)
{
    for (std::string_view name : ImportNames) {
        Write(stream, "    ", 4);
        Write(stream, name.data(), name.size());
        Write(stream, "\n", 1);
    }
    ImportNames.clear();
}

// Refuses an output that would replace an input or another output.
void CheckOutputs(const std::vector<std::string>& outputs)
{
    auto same = [](const std::string& a, const std::string& b) {
        std::error_code ec;
        return a == b || fs::equivalent(a, b, ec);
    };
    for (size_t i = 0; i < outputs.size(); ++i) {
        for (const ElfFileEntry& e : ElfFiles) {
            if (same(outputs[i], e.filename)) {
                std::fprintf(stderr, "ERROR: output '%s' would overwrite '%s'\n", outputs[i].c_str(), e.filename.c_str());
                Fail();
            }
        }
        for (size_t j = 0; j < i; ++j) {
            if (same(outputs[i], outputs[j])) {
                std::fprintf(stderr, "ERROR: output '%s' would overwrite '%s'\n", outputs[i].c_str(), outputs[j].c_str());
                Fail();
            }
        }
    }
}

void WriteStringTable(ElfFileEntry& executable, std::string path, kit::PendingOutputs& outputs)
{
    FILE* stream = PathOpenOutput(outputs, path);
    if (!stream) {
        std::fprintf(stderr, "ERROR: cannot create string table file '%s'\n", path.c_str());
        Fail();
    }
    for (const ElfFileEntry& e : ElfFiles) {
        if (&e == &executable) continue;
        assert(TellFile(stream) == long(e.nameOffset));
        Write(stream, e.filename.c_str(), e.nameSize);
    }
    CloseOutput(stream);
}

void WriteModule(ElfFileEntry& entry, std::string path, kit::PendingOutputs& outputs)
{
    ElfFile& module = *entry.elfFile;
    FILE* stream = PathOpenOutput(outputs, path);
    if (!stream) {
        std::fprintf(stderr, "ERROR: cannot create %s\n", path.c_str());
        Fail();
    }
    WriteModuleHeader(stream, module, 0, 0, 0, entry.nameOffset, entry.nameSize, 0, 0, 0);
    uint32_t align = 1, bssAlign = 1;
    uint32_t bssSize = WriteSections(stream, module, &align, &bssAlign);
    for (const ElfFileEntry& target : ElfFiles) ResolveModule(stream, module, *target.elfFile);
    uint32_t impOffset = WriteImports(stream, module.id);
    uint32_t fixSize = 0;
    uint32_t relOffset = WriteRelocations(stream, module.id, &fixSize);
    WriteModuleHeader(stream, module, relOffset, impOffset, bssSize, entry.nameOffset, entry.nameSize, align,
                      bssAlign, fixSize);
    WriteSections(stream, module, &align, &bssAlign);
    CloseOutput(stream);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        PrintBanner("Relocatable Module Maker");
        std::fprintf(stderr, "usage: modweld files [@response]\n");
        return 1;
    }
    bool warn = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg.starts_with("-W")) {
            warn = true;
        } else if (arg.starts_with("-")) {
            std::fprintf(stderr, "WARNING: unknown option '%s'\n", argv[i]);
            return 1;
        } else if (arg.starts_with("@")) {
            ReadResponseFile(std::string(arg.substr(1)));
        } else {
            AddFile(std::string(arg));
        }
    }
    SetWarnMultipleDefinitions(warn);

    ElfFileEntry* executable = nullptr;
    int32_t nextId = 1;
    for (ElfFileEntry& e : ElfFiles) {
        std::string path = e.filename;
        e.elfFile = LoadElfFile(path);
        if (!e.elfFile) Fail();
        e.elfFile->path = e.filename;
        switch (e.elfFile->header->e_type) {
        case ET_REL: e.elfFile->id = nextId++; break;
        case ET_EXEC:
            if (executable) {
                std::fprintf(stderr, "ERROR: second executable file '%s' is specified.\n", e.filename.c_str());
                Fail();
            }
            executable = &e;
            e.elfFile->id = 0;
            break;
        default:
            std::fprintf(stderr, "ERROR: '%s' uses unsupported ELF file type %d.\n", e.filename.c_str(),
                         int(e.elfFile->header->e_type));
            Fail();
        }
    }

    if (!executable) {
        std::string path = "import.lst";
        CheckOutputs({fs::absolute(path).lexically_normal().string()});
        kit::PendingOutputs written;
        FILE* stream = PathOpenOutput(written, path);
        if (!stream) {
            std::fprintf(stderr, "ERROR: cannot create import file\n");
            Fail();
        }
        for (const ElfFileEntry& e : ElfFiles) CollectImportNames(*e.elfFile);
        WriteImportList(stream);
        CloseOutput(stream);
        CommitOutputs(written);
        return 0;
    }

    std::vector<std::string> outputs;
    uint32_t nameOffset = 0;
    for (ElfFileEntry& e : ElfFiles) {
        if (&e == executable) continue;
        e.nameOffset = nameOffset;
        e.nameSize = uint32_t(e.filename.size() + 1);
        nameOffset += e.nameSize;
        outputs.push_back(ChangeExtension(e.filename, ".rel"));
    }
    std::string stringTable = ChangeExtension(executable->filename, ".str");
    outputs.push_back(stringTable);
    CheckOutputs(outputs);

    for (ElfFileEntry& e : ElfFiles) {
        if (&e == executable) continue;
        SortRelocations(*e.elfFile);
        WarnUnloadedSections(*e.elfFile);
    }
    // Every module file and the string table are put in place together,
    // once all of them are written: a failed run leaves none of them.
    kit::PendingOutputs written;
    size_t k = 0;
    for (ElfFileEntry& e : ElfFiles)
        if (&e != executable) WriteModule(e, outputs[k++], written);

    int unresolved = 0;
    for (const ElfFileEntry& e : ElfFiles)
        if (&e != executable) unresolved += CountUnresolved(*e.elfFile);
    if (unresolved) {
        std::fprintf(stderr, "ERROR: %d unresolved references\n", unresolved);
        return 1;
    }
    WriteStringTable(*executable, stringTable, written);
    CommitOutputs(written);
    return 0;
}
