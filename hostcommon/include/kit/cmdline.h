// Small helpers the kit's command-line programs share, and the command
// table of the programs that take a list of commands (mccctl, kplctl,
// zvplatctl, usb2exi-peer).
#ifndef KIT_CMDLINE_H
#define KIT_CMDLINE_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// Bytes as lower-case hex digits, two a byte.
inline std::string hex(std::span<const uint8_t> bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Hex digits, two a byte, back to bytes (either case); false for an odd
// count or anything but a hex digit, with *out untouched.
inline bool fromHex(std::string_view text, std::vector<uint8_t>* out)
{
    auto digit = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    };
    if (text.size() % 2) return false;
    std::vector<uint8_t> bytes;
    for (size_t at = 0; at < text.size(); at += 2) {
        int high = digit(text[at]), low = digit(text[at + 1]);
        if (high < 0 || low < 0) return false;
        bytes.push_back(uint8_t(high << 4 | low));
    }
    *out = std::move(bytes);
    return true;
}

// One line on standard output, flushed at once so that a reader on a pipe
// sees each line as it comes; lines said on several threads (callbacks) do
// not mix.
inline void say(std::string_view line)
{
    static std::mutex lock;
    std::lock_guard<std::mutex> held(lock);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// What one argument of a command takes. `name` is the argument as the usage
// shows it ("CH"; a choice shows its words, "refuse|give|released"; an
// optional word shows as "[async]").
struct Arg {
    enum Kind { Number, Word, Bytes, Choice, Optional };
    Kind kind;
    std::string_view name;
    long long low = 0, high = 0;  // Number: the bounds, both included
};
// A number within [low, high] (see parseNumber).
constexpr Arg number(std::string_view name, long long low, long long high) { return {Arg::Number, name, low, high}; }
// Any one word.
constexpr Arg word(std::string_view name) { return {Arg::Word, name}; }
// Hex digits, two a byte (see fromHex); "" is no bytes.
constexpr Arg hexBytes(std::string_view name) { return {Arg::Bytes, name}; }
// One of the words in `words` ("refuse|give|released"); its index is the value.
constexpr Arg oneOf(std::string_view words) { return {Arg::Choice, words}; }
// `word` or nothing, last: 1 when it is there, else 0.
constexpr Arg optional(std::string_view word) { return {Arg::Optional, word}; }

// A command's arguments once they have passed their checks, in the order of
// the row: numbers parsed and within bounds, hex turned into bytes, a choice
// as its index, an optional word as 1 or 0.
class Args {
public:
    struct Value {
        long long number = 0;
        std::string text;
        std::vector<uint8_t> bytes;
    };
    Args(std::string_view command, std::vector<Value> values) : command_(command), values_(std::move(values)) {}
    std::string_view command() const { return command_; }
    long long number(size_t i) const { return values_.at(i).number; }
    const std::string& text(size_t i) const { return values_.at(i).text; }
    const std::vector<uint8_t>& bytes(size_t i) const { return values_.at(i).bytes; }
    bool flag(size_t i) const { return values_.at(i).number != 0; }

private:
    std::string_view command_;
    std::vector<Value> values_;
};

// What a command's handler reports to runCommands.
struct Outcome {
    enum Kind { Done, Failed, Stop, End };
    Kind kind = Done;
    std::string why;  // Stop: the reason
    int status = 0;   // End: the exit status

    static Outcome done() { return {}; }
    // The step failed; the run goes on and ends with status 1.
    static Outcome failedIf(bool failed) { return {failed ? Failed : Done, {}, 0}; }
    // The step of a call that returns 1 for success and 0 for failure.
    static Outcome ofCall(int result) { return failedIf(result == 0); }
    // The step cannot go on: the reason on standard error, status 1 now.
    static Outcome stop(std::string why) { return {Stop, std::move(why), 1}; }
    // The run ends now with the program's own `status` and no message (a
    // time-out that the program reports as a status of its own).
    static Outcome endWith(int status) { return {End, {}, status}; }
};

// One command of a command-line program: its name, its arguments with
// their checks, the function that runs it and what it does (lines joined
// by '\n'). The same table checks the command line, dispatches and prints
// the usage, so the help cannot drift from what the program accepts.
struct Command {
    std::string_view name;
    std::vector<Arg> args;
    Outcome (*handler)(const Args&);
    std::string_view help;
};

// The arguments of a row as the usage shows them: "CH OFF LEN [async]".
inline std::string argumentsOf(const Command& command)
{
    std::string out;
    for (const Arg& a : command.args) {
        if (!out.empty()) out += ' ';
        out += a.kind == Arg::Optional ? "[" + std::string(a.name) + "]" : std::string(a.name);
    }
    return out;
}

// The row of `name`, or nullptr.
inline const Command* findCommand(std::span<const Command> table, std::string_view name)
{
    for (const Command& c : table)
        if (c.name == name) return &c;
    return nullptr;
}

// One row per command, "  name arguments" and the help beside it; the help
// column is the same for every row, so the table reads as one.
inline void printCommands(std::FILE* out, std::span<const Command> table)
{
    size_t width = 0;
    for (const Command& c : table) {
        std::string arguments = argumentsOf(c);
        size_t w = c.name.size() + (arguments.empty() ? 0 : 1 + arguments.size());
        if (w > width) width = w;
    }
    const std::string indent(2 + width + 2, ' ');
    for (const Command& c : table) {
        std::string row = "  " + std::string(c.name);
        if (std::string arguments = argumentsOf(c); !arguments.empty()) row += " " + arguments;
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
inline void printUsage(std::FILE* out, std::string_view head, std::span<const Command> table, std::string_view tail)
{
    std::fwrite(head.data(), 1, head.size(), out);
    printCommands(out, table);
    std::fwrite(tail.data(), 1, tail.size(), out);
}

// What runCommands needs of the program besides its table.
struct Program {
    const char* name;                // begins each message: "mccctl: ..."
    void (*printUsage)(std::FILE*);  // the whole usage
    std::string_view noun = "command";  // what the usage calls a command ("step")
    bool oneCommand = false;         // one command a run: a word after its arguments is refused
};

// One command of the line with its checked arguments.
struct Step {
    const Command* command;
    Args args;
};

// Checks every command of `words` and its arguments against `table` and
// returns them in order; on the first word that does not fit, nothing and
// the reason in *why.
inline std::vector<Step> checkCommands(const Program& program, std::span<const std::string> words,
                                       std::span<const Command> table, std::string* why)
{
    std::vector<Step> steps;
    size_t at = 0;
    while (at < words.size()) {
        if (program.oneCommand && !steps.empty()) {
            *why = std::string(steps.back().command->name) + ": extra word '" + words[at] + "' (one " +
                   std::string(program.noun) + " a run)";
            return {};
        }
        const Command* command = findCommand(table, words[at]);
        if (!command) {
            *why = "unknown " + std::string(program.noun) + " '" + words[at] + "'";
            return {};
        }
        ++at;
        const std::string prefix = std::string(command->name) + ": ";
        std::vector<Args::Value> values;
        for (const Arg& arg : command->args) {
            Args::Value v;
            if (arg.kind == Arg::Optional) {
                v.number = at < words.size() && words[at] == arg.name;
                at += size_t(v.number);
                values.push_back(std::move(v));
                continue;
            }
            if (at >= words.size()) {
                *why = prefix + "missing " + std::string(arg.name);
                return {};
            }
            const std::string& word = words[at++];
            bool ok = true;
            std::string wanted;
            switch (arg.kind) {
            case Arg::Number:
                ok = parseNumber(word.c_str(), arg.low, arg.high, &v.number);
                wanted = "a number from " + std::to_string(arg.low) + " to " + std::to_string(arg.high);
                break;
            case Arg::Word:
                v.text = word;
                break;
            case Arg::Bytes:
                ok = fromHex(word, &v.bytes);
                wanted = "hex digits, two a byte";
                break;
            case Arg::Choice: {
                ok = false;
                std::string_view rest = arg.name;
                for (long long index = 0; !ok && !rest.empty(); ++index) {
                    size_t bar = rest.find('|');
                    ok = rest.substr(0, bar) == word;
                    if (ok) v.number = index;
                    rest = bar == std::string_view::npos ? std::string_view{} : rest.substr(bar + 1);
                }
                wanted = "one of " + std::string(arg.name);
                break;
            }
            case Arg::Optional:
                break;
            }
            if (!ok) {
                *why = prefix + (arg.kind == Arg::Choice ? "" : std::string(arg.name) + " ") + "'" + word + "' is not " +
                       wanted;
                return {};
            }
            values.push_back(std::move(v));
        }
        steps.push_back({command, Args(command->name, std::move(values))});
    }
    return steps;
}

// Runs the commands in `words` through `table`, for programs that take a
// list of commands with their arguments. -h or --help alone prints the usage
// on standard output (0). The whole line is checked first: no command, an
// unknown one or a missing or bad argument anywhere prints
// "<program>: <reason>" and the usage on standard error (2) and runs
// nothing. Then the commands run in order: a failed step makes the status 1
// and the run goes on; a stopped one ends it with 1, an ended one with its
// own status.
inline int runCommands(const Program& program, std::span<const std::string> words, std::span<const Command> table)
{
    auto usage = [&](const std::string& why) {
        std::fprintf(stderr, "%s: %s\n", program.name, why.c_str());
        program.printUsage(stderr);
        return 2;
    };
    if (words.empty()) return usage("no " + std::string(program.noun));
    if (words.size() == 1 && isHelpRequest(words[0].c_str())) {
        program.printUsage(stdout);
        return 0;
    }
    std::string why;
    const std::vector<Step> steps = checkCommands(program, words, table, &why);
    if (steps.empty()) return usage(why);
    bool failed = false;
    for (const Step& step : steps) {
        Outcome outcome = step.command->handler(step.args);
        switch (outcome.kind) {
        case Outcome::Done:
            break;
        case Outcome::Failed:
            failed = true;
            break;
        case Outcome::Stop:
            std::fprintf(stderr, "%s: %s\n", program.name, outcome.why.c_str());
            return 1;
        case Outcome::End:
            return outcome.status;
        }
    }
    return failed ? 1 : 0;
}

}  // namespace kit

#endif
