// What the command-line tools share: UTF-8/UTF-16 text, command-line options, standard input
// as a file, JSON output and the progress bar. It stands on the standard library and the system's
// calls alone, so qvsync stays on the public API.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qvtool {

// A fault of the command line: reported with the usage hint, exit status 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A failure of the work itself: one line, exit status 1.
struct ToolError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Invalid sequences become U+FFFD.
std::u16string Widen(std::string_view utf8);
std::string Narrow(std::u16string_view utf16);
// Line breaks of a message folded, so that a failure stays one line.
std::string OneLine(std::string text);

// Options before, between and after the operands: "--name value", "--name=value", flags without
// a value, "--" ends the options. A short form "-x" stands for the long name it is given; "-"
// alone is an operand (standard input or output). Unknown options are usage errors.
class Args {
public:
    Args(std::vector<std::string> argv, const std::set<std::string>& flags, const std::set<std::string>& options,
         const std::map<char, std::string>& shortNames = {});

    bool Flag(const std::string& name) const { return m_flags.count(name) != 0; }
    std::optional<std::string> Option(const std::string& name) const;
    std::string Required(const std::string& name) const;
    std::vector<std::string> All(const std::string& name) const;
    const std::vector<std::string>& Operands() const { return m_operands; }
    // Exactly count operands, else a usage error naming what is expected.
    void ExpectOperands(size_t count, const char* what) const;

private:
    std::set<std::string> m_flags;
    std::multimap<std::string, std::string> m_options;
    std::vector<std::string> m_operands;
};

// Appends JSON text; the caller keeps the nesting right.
class Json {
public:
    Json& BeginObject();
    Json& EndObject();
    Json& BeginArray();
    Json& EndArray();
    Json& Key(std::string_view key);
    Json& String(std::string_view value);
    Json& Number(int64_t value);
    Json& Unsigned(uint64_t value);
    Json& Bool(bool value);
    Json& Null();
    // Key and value in one.
    Json& Field(std::string_view key, std::string_view value) { return Key(key).String(value); }
    Json& Field(std::string_view key, const char* value) { return Key(key).String(value); }
    Json& Field(std::string_view key, int64_t value) { return Key(key).Number(value); }
    Json& Field(std::string_view key, uint64_t value) { return Key(key).Unsigned(value); }
    Json& Field(std::string_view key, int value) { return Key(key).Number(value); }
    Json& Field(std::string_view key, bool value) { return Key(key).Bool(value); }
    const std::string& Text() const { return m_text; }

    static std::string Quote(std::string_view value);

private:
    void Separate();
    std::string m_text;
    // One entry per open object or array: whether it has a member yet.
    std::vector<bool> m_hasMember;
    bool m_afterKey = false;
};

// "-" as an input operand is standard input: read once, into an anonymous file in memory, so that
// what opens files by path opens it too. Other operands are returned as they are. A second "-"
// is a usage error.
std::string InputPath(const std::string& operand);

// A one-line bar on standard error, drawn only when standard error is a terminal (or when forced).
class Progress {
public:
    // bytes: the amounts are sizes ("1.5 MiB / 3.0 MiB"); otherwise counts ("1 / 2").
    Progress(std::string label, uint64_t total, bool enabled, bool bytes = true);
    ~Progress();
    void Update(uint64_t done);
    void Finish();

    // True when standard error is a terminal.
    static bool StderrIsTerminal();

private:
    std::string m_label;
    uint64_t m_total;
    bool m_enabled;
    bool m_bytes;
    bool m_drawn = false;
    int m_lastPercent = -1;
};

// "1.5 MiB" and the like.
std::string HumanSize(uint64_t bytes);

// With TZ unset, the C library looks at /etc/localtime again on every local-time conversion, and
// the zip reader converts the time of every entry of every archive it opens. Naming that same file
// in TZ (when TZ is unset) keeps the zone and reads it once. Call it first in main, before any
// thread starts.
void PinLocalTimeZone();

} // namespace qvtool
