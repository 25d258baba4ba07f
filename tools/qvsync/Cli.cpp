/*
 * Converts text, parses options, captures standard input, writes JSON and draws progress for
 * command-line programs. Faults are thrown as UsageError or ToolError, leaving the message and
 * exit status to the caller. Args sorts the arguments once in its constructor, and its other
 * methods only read the result. Json and Progress carry state from call to call: Json needs its
 * begin, key, value and end calls in document order, and Progress ends its line when finished or
 * destroyed.
 */
#include "Cli.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qvtool {

// Decodes one sequence at a time. A bad one yields U+FFFD and advances a single byte, so decoding
// resumes at the very next byte: C0 80 gives two replacement characters.
std::u16string Widen(std::string_view s)
{
    std::u16string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        uint32_t cp = 0xFFFD;
        size_t len = 1;
        if (c < 0x80) {
            cp = c;
        } else if ((c & 0xE0) == 0xC0 || (c & 0xF0) == 0xE0 || (c & 0xF8) == 0xF0) {
            len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
            uint32_t v = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
            // A sequence cut off by the end of the text fails here, before the loop could read
            // past it.
            bool ok = i + len <= s.size();
            for (size_t k = 1; ok && k < len; ++k) {
                const auto cc = static_cast<unsigned char>(s[i + k]);
                ok = (cc & 0xC0) == 0x80;
                v = (v << 6) | (cc & 0x3F);
            }
            // Smallest value allowed for each length, indexed by len. It rejects overlong forms,
            // such as C0 80 for zero, while the next test also rejects surrogates and values
            // beyond Unicode.
            static constexpr uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
            if (ok && v >= minimum[len] && v <= 0x10FFFF && (v < 0xD800 || v > 0xDFFF))
                cp = v;
            else
                len = 1;
        }
        // Beyond 16 bits a surrogate pair is needed: U+1F600 less 0x10000 is 0xF600, whose upper
        // bits 0x3D give D83D and lower ten bits 0x200 give DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += len;
    }
    return out;
}

std::string InputPath(const std::string& operand)
{
    if (operand != "-")
        return operand;
    // Kept across calls, because standard input can be drained only once. The descriptor stays
    // open on purpose: the returned /proc path works only while it does.
    static int held = -1;
    if (held >= 0)
        throw UsageError("only one input can be standard input ('-')");
    held = ::memfd_create("stdin", MFD_CLOEXEC);
    if (held < 0)
        throw ToolError(std::string("cannot hold standard input: ") + std::strerror(errno));
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw ToolError(std::string("cannot read standard input: ") + std::strerror(errno));
        if (n == 0)
            break;
        // A write may take only part of the buffer, so the rest is offered again until all n bytes
        // are stored.
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(held, buffer + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                throw ToolError(std::string("cannot hold standard input: ") + std::strerror(errno));
            done += w;
        }
    }
    // Opening this path gives a new file position at the start, so the position left at the end by
    // the writes above does not matter.
    return "/proc/self/fd/" + std::to_string(held);
}

// Each break becomes one space, so "\r\n" turns into two and the length stays the same.
std::string OneLine(std::string text)
{
    std::replace(text.begin(), text.end(), '\n', ' ');
    std::replace(text.begin(), text.end(), '\r', ' ');
    return text;
}

std::string Narrow(std::u16string_view s)
{
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        uint32_t cp = s[i];
        // A high surrogate counts only with a low one right after it, and both are consumed: D83D
        // DE00 becomes 0x10000 + (0x3D << 10) + 0x200 = U+1F600. A surrogate without its partner
        // becomes U+FFFD below.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

// Sorts each argument into flags, options or operands, in one pass from left to right. Only names
// listed in flags or options are accepted, and those lists decide whether a value is expected.
Args::Args(std::vector<std::string> argv, const std::set<std::string>& flags, const std::set<std::string>& options,
           const std::map<char, std::string>& shortNames)
{
    bool optionsEnded = false;
    for (size_t i = 0; i < argv.size(); ++i) {
        std::string& a = argv[i];
        if (!optionsEnded && a.size() == 2 && a[0] == '-' && a[1] != '-') {
            const auto it = shortNames.find(a[1]);
            if (it == shortNames.end())
                throw UsageError("unknown option '" + a + "'");
            // Rewriting the short form to the long one lets the code below treat both alike,
            // including taking the next argument as a value.
            a = "--" + it->second;
        }
        if (optionsEnded || a.size() < 3 || a.compare(0, 2, "--") != 0) {
            if (a == "--")
                optionsEnded = true;
            else
                m_operands.push_back(a);
            continue;
        }
        std::string name = a.substr(2);
        std::optional<std::string> value;
        // Splits at the first '=', so "--set=a=b" has the value "a=b". "--set=" has an empty
        // value, which is not the same as a missing one.
        if (const auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        }
        if (flags.count(name)) {
            if (value)
                throw UsageError("option '--" + name + "' takes no value");
            m_flags.insert(name);
        } else if (options.count(name)) {
            if (!value) {
                if (i + 1 >= argv.size())
                    throw UsageError("option '--" + name + "' needs a value");
                // The next argument is taken whatever it looks like, even with a leading dash, and
                // the increment keeps it from being parsed again.
                value = argv[++i];
            }
            m_options.emplace(name, *value);
        } else {
            throw UsageError("unknown option '--" + name + "'");
        }
    }
}

std::optional<std::string> Args::Option(const std::string& name) const
{
    // The last one given wins, as with most tools.
    std::optional<std::string> value;
    // A multimap keeps equal keys in the order they were inserted, so the last element of the
    // range is the last on the command line. All relies on the same order.
    const auto [first, last] = m_options.equal_range(name);
    for (auto it = first; it != last; ++it)
        value = it->second;
    return value;
}

std::string Args::Required(const std::string& name) const
{
    auto value = Option(name);
    if (!value)
        throw UsageError("option '--" + name + "' is required");
    return *value;
}

std::vector<std::string> Args::All(const std::string& name) const
{
    std::vector<std::string> values;
    const auto [first, last] = m_options.equal_range(name);
    for (auto it = first; it != last; ++it)
        values.push_back(it->second);
    return values;
}

void Args::ExpectOperands(size_t count, const char* what) const
{
    if (m_operands.size() != count)
        throw UsageError(std::string("expected ") + what);
}

std::string Json::Quote(std::string_view value)
{
    std::string out = "\"";
    for (const char ch : value) {
        // Unsigned, so that bytes of 0x80 and above are not taken for negative values below 0x20;
        // UTF-8 text passes through unchanged.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char buffer[8];
                std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
                out += buffer;
            } else {
                out.push_back(ch);
            }
        }
    }
    out += '"';
    return out;
}

// Called before each key or value to place the comma. For {"a":1,"b":2}, the key "a" finds no
// earlier member, its value is excused by m_afterKey, and the key "b" gets the comma. At the top
// level nothing is added.
void Json::Separate()
{
    if (m_afterKey) {
        m_afterKey = false;
        return;
    }
    if (!m_hasMember.empty()) {
        if (m_hasMember.back())
            m_text += ',';
        m_hasMember.back() = true;
    }
}

Json& Json::BeginObject()
{
    // Must come before the push: the comma and the member mark belong to the enclosing container,
    // not to the one being opened.
    Separate();
    m_text += '{';
    m_hasMember.push_back(false);
    return *this;
}

Json& Json::EndObject()
{
    m_text += '}';
    // Needs a matching begin call, since popping an empty stack is undefined.
    m_hasMember.pop_back();
    return *this;
}

Json& Json::BeginArray()
{
    Separate();
    m_text += '[';
    m_hasMember.push_back(false);
    return *this;
}

Json& Json::EndArray()
{
    m_text += ']';
    m_hasMember.pop_back();
    return *this;
}

Json& Json::Key(std::string_view key)
{
    Separate();
    m_text += Quote(key);
    m_text += ':';
    m_afterKey = true;
    return *this;
}

Json& Json::String(std::string_view value)
{
    Separate();
    m_text += Quote(value);
    return *this;
}

Json& Json::Number(int64_t value)
{
    Separate();
    m_text += std::to_string(value);
    return *this;
}

Json& Json::Unsigned(uint64_t value)
{
    Separate();
    m_text += std::to_string(value);
    return *this;
}

Json& Json::Bool(bool value)
{
    Separate();
    m_text += value ? "true" : "false";
    return *this;
}

Json& Json::Null()
{
    Separate();
    m_text += "null";
    return *this;
}

// Divides by 1024 until the value is below it or the units run out: 1536 gives "1.5 KiB", while
// 5120 TiB stays in TiB. Plain bytes are printed from the integer, without a decimal.
std::string HumanSize(uint64_t bytes)
{
    static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes);
    size_t unit = 0;
    while (value >= 1024 && unit + 1 < sizeof units / sizeof units[0]) {
        value /= 1024;
        ++unit;
    }
    char buffer[32];
    if (unit == 0)
        std::snprintf(buffer, sizeof buffer, "%llu B", static_cast<unsigned long long>(bytes));
    else
        std::snprintf(buffer, sizeof buffer, "%.1f %s", value, units[unit]);
    return buffer;
}

bool Progress::StderrIsTerminal()
{
    return ::isatty(STDERR_FILENO) == 1;
}

Progress::Progress(std::string label, uint64_t total, bool enabled, bool bytes)
    : m_label(std::move(label)), m_total(total), m_enabled(enabled), m_bytes(bytes)
{
}

Progress::~Progress()
{
    Finish();
}

void Progress::Update(uint64_t done)
{
    if (!m_enabled)
        return;
    // A total of zero shows 0% instead of dividing by zero, and amounts beyond the total stay at
    // 100%.
    const int percent = m_total ? static_cast<int>(done >= m_total ? 100 : done * 100 / m_total) : 0;
    // Frequent calls cost little, because the line is redrawn only when the whole percentage
    // changes.
    if (percent == m_lastPercent && m_drawn)
        return;
    m_lastPercent = percent;
    constexpr int width = 30;
    // At 50% this is 15 '=' signs, then '>' and 14 spaces. At 100% all 30 places are filled and
    // there is no room for the '>'.
    const int filled = percent * width / 100;
    std::string bar(static_cast<size_t>(filled), '=');
    if (filled < width)
        bar += '>';
    bar.resize(width, ' ');
    const std::string amounts = m_bytes ? HumanSize(done) + " / " + HumanSize(m_total)
                                        : std::to_string(done) + " / " + std::to_string(m_total);
    // The carriage return redraws over the same line, and the label is cut or padded to 32 bytes
    // so that the bar does not shift.
    std::fprintf(stderr, "\r  %-32.32s [%s] %3d%%  %s  ", m_label.c_str(), bar.c_str(), percent, amounts.c_str());
    std::fflush(stderr);
    m_drawn = true;
}

void Progress::Finish()
{
    // Clearing m_drawn makes a second call harmless, so the destructor adds no extra newline after
    // an explicit Finish.
    if (m_drawn) {
        std::fputc('\n', stderr);
        m_drawn = false;
    }
}

void PinLocalTimeZone()
{
    ::setenv("TZ", ":/etc/localtime", 0); // 0: a TZ that is set stays
}

} // namespace qvtool
