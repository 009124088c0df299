// Small helpers the kit's command-line programs share.
#ifndef KIT_CMDLINE_H
#define KIT_CMDLINE_H

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace kit {

// A whole argument read as a number (decimal, 0x hex or 0 octal) within
// [low, high]; false for anything else, with *out untouched.
inline bool parseNumber(const char* text, long long low, long long high, long long* out)
{
    char* end = nullptr;
    long long v = std::strtoll(text, &end, 0);
    if (end == text || *end != '\0' || v < low || v > high) return false;
    *out = v;
    return true;
}

// "-h" and "--help" ask for the usage (on standard output, status 0).
inline bool isHelpRequest(const char* arg)
{
    return std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0;
}

// One command of a command-line program: its name, its arguments as the
// usage shows them, the function that runs it and what it does (lines
// joined by '\n'). The same table dispatches and prints the usage, so the
// help cannot drift from what the program accepts.
template <class Handler>
struct Command {
    std::string_view name;
    std::string_view arguments;
    Handler handler;
    std::string_view help;
};

// The row of `name`, or nullptr.
template <class Handler, size_t N>
const Command<Handler>* findCommand(const Command<Handler> (&table)[N], std::string_view name)
{
    for (const Command<Handler>& c : table)
        if (c.name == name) return &c;
    return nullptr;
}

// One row per command, "  name arguments" and the help beside it; the help
// column is the same for every row, so the table reads as one.
template <class Handler, size_t N>
void printCommands(std::FILE* out, const Command<Handler> (&table)[N])
{
    size_t width = 0;
    for (const Command<Handler>& c : table) {
        size_t w = c.name.size() + (c.arguments.empty() ? 0 : 1 + c.arguments.size());
        if (w > width) width = w;
    }
    const std::string indent(2 + width + 2, ' ');
    for (const Command<Handler>& c : table) {
        std::string row = "  " + std::string(c.name);
        if (!c.arguments.empty()) row += " " + std::string(c.arguments);
        row.resize(indent.size(), ' ');
        std::string_view help = c.help;
        for (bool first = true; first || !help.empty(); first = false) {
            size_t end = help.find('\n');
            std::string_view line = help.substr(0, end);
            std::fprintf(out, "%s%.*s\n", first ? row.c_str() : indent.c_str(), int(line.size()), line.data());
            help = end == std::string_view::npos ? std::string_view{} : help.substr(end + 1);
        }
    }
}

// The whole usage: the text before the table, the table, the text after.
template <class Handler, size_t N>
void printUsage(std::FILE* out, std::string_view head, const Command<Handler> (&table)[N], std::string_view tail)
{
    std::fwrite(head.data(), 1, head.size(), out);
    printCommands(out, table);
    std::fwrite(tail.data(), 1, tail.size(), out);
}

// The words after a command, taken in order by its handler. A take that
// does not fit leaves the word where it is.
class Words {
public:
    explicit Words(std::span<const std::string> words) : words_(words) {}
    bool atEnd() const { return at_ >= words_.size(); }
    // The next word; "" at the end (check atEnd or take through text()).
    const std::string& next() { return at_ < words_.size() ? words_[at_++] : empty_; }
    bool text(std::string* out)
    {
        if (atEnd()) return false;
        *out = words_[at_++];
        return true;
    }
    // A number within [low, high] (see parseNumber).
    bool number(long long low, long long high, long long* out)
    {
        if (atEnd() || !parseNumber(words_[at_].c_str(), low, high, out)) return false;
        ++at_;
        return true;
    }
    // Takes the next word when it is `word` (an optional flag).
    bool optional(std::string_view word)
    {
        if (atEnd() || words_[at_] != word) return false;
        ++at_;
        return true;
    }

private:
    std::span<const std::string> words_;
    size_t at_ = 0;
    const std::string empty_;
};

// What a command's handler reports to runCommands.
struct Outcome {
    enum Kind { Done, Failed, Stop, Refused };
    Kind kind = Done;
    std::string why;  // Stop: the reason; Refused: the reason, "" for the usual one

    static Outcome done() { return {}; }
    // The step failed; the run goes on and ends with status 1.
    static Outcome failedIf(bool failed) { return {failed ? Failed : Done, {}}; }
    // The step of a call that returns 1 for success and 0 for failure.
    static Outcome ofCall(int result) { return failedIf(result == 0); }
    // The step cannot go on: the reason on standard error, status 1 now.
    static Outcome stop(std::string why) { return {Stop, std::move(why)}; }
    // Wrong arguments: the reason and the usage on standard error, status 2.
    static Outcome refused(std::string why = {}) { return {Refused, std::move(why)}; }
};

// Runs the commands in `words` in order through `table`, for programs that
// take a list of commands with their arguments: -h or --help alone prints
// the usage on standard output (0); no command, an unknown one or wrong
// arguments print "<program>: <reason>" and the usage on standard error (2);
// a failed step makes the status 1 and the run goes on; a stopped one ends
// it with 1.
template <class Handler, size_t N>
int runCommands(const char* program, std::span<const std::string> words, const Command<Handler> (&table)[N],
                void (*printUsage)(std::FILE*))
{
    auto usage = [&](const std::string& why) {
        std::fprintf(stderr, "%s: %s\n", program, why.c_str());
        printUsage(stderr);
        return 2;
    };
    if (words.empty()) return usage("no command");
    if (words.size() == 1 && isHelpRequest(words[0].c_str())) {
        printUsage(stdout);
        return 0;
    }
    Words args(words);
    bool failed = false;
    while (!args.atEnd()) {
        const std::string name = args.next();
        const Command<Handler>* command = findCommand(table, name);
        Outcome outcome = command ? command->handler(args) : Outcome::refused();
        switch (outcome.kind) {
        case Outcome::Done:
            break;
        case Outcome::Failed:
            failed = true;
            break;
        case Outcome::Stop:
            std::fprintf(stderr, "%s: %s\n", program, outcome.why.c_str());
            return 1;
        case Outcome::Refused:
            return usage(outcome.why.empty() ? "bad command or arguments at '" + name + "'" : outcome.why);
        }
    }
    return failed ? 1 : 0;
}

}  // namespace kit

#endif
