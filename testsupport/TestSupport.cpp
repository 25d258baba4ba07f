/*
 * Gives tests their access to the file system, the shell and the environment. TempDir and
 * ScopedEnv tie a change to an object's lifetime and undo it in the destructor. ReadFile and
 * WriteFile throw on failure, whereas Run reports it through its result. Text placed in a command
 * line goes through Quote first, as HaveTool does.
 */
#include "testsupport/TestSupport.h"

#include "core/base/String.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <sys/wait.h>

namespace QVTest {

TempDir::TempDir()
{
    std::random_device rd;
    const auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto candidate = base / ("qvtest-" + std::to_string(rd()) + "-" + std::to_string(rd()));
        // create_directory returns false when the folder already exists, so an existing one is not
        // taken over; the loop then tries new numbers.
        if (std::filesystem::create_directory(candidate)) {
            m_path = candidate;
            return;
        }
    }
    throw std::runtime_error("could not make a temporary folder");
}

TempDir::~TempDir()
{
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
}

std::u16string TempDir::U16(const std::string& name) const
{
    // Joining an empty name would add a trailing separator, so the folder's own path is used
    // instead.
    return QVTest::U16((name.empty() ? m_path : m_path / name).string());
}

std::vector<uint8_t> ReadFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

void WriteFile(const std::filesystem::path& path, const std::string& text)
{
    WriteFile(path, Bytes(text));
}

std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

std::vector<uint8_t> Noise(size_t size, uint32_t seed)
{
    std::mt19937 random(seed);
    std::vector<uint8_t> bytes(size);
    for (auto& b : bytes)
        b = static_cast<uint8_t>(random());
    return bytes;
}

std::string Hex(const std::vector<uint8_t>& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : m_name(name)
{
    // Copied at once, because the setenv or unsetenv below may invalidate getenv's pointer. An
    // m_old without a value means the variable was unset, which differs from being set to empty
    // text.
    if (const char* old = std::getenv(name))
        m_old = old;
    if (value)
        ::setenv(name, value, 1);
    else
        ::unsetenv(name);
}

ScopedEnv::~ScopedEnv()
{
    if (m_old)
        ::setenv(m_name.c_str(), m_old->c_str(), 1);
    else
        ::unsetenv(m_name.c_str());
}

CommandResult Run(const std::string& commandLine)
{
    CommandResult result;
    // The parentheses make 2>&1 cover the whole line: for "a && b" without them, only b's error
    // output would be captured.
    const std::string full = "(" + commandLine + ") 2>&1";
    FILE* pipe = ::popen(full.c_str(), "r");
    if (!pipe)
        return result;
    std::array<char, 4096> buffer{};
    size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        result.output.append(buffer.data(), n);
    const int status = ::pclose(pipe);
    // A shell ended by a signal gives -1, the same value that a failed popen leaves.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string Quote(const std::string& argument)
{
    std::string quoted = "'";
    for (char c : argument) {
        // Nothing can be escaped inside single quotes, so the quoting is closed, an escaped quote
        // added and the quoting reopened: it's becomes 'it'\''s'.
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

std::string Quote(const std::filesystem::path& argument) { return Quote(argument.string()); }

bool HaveTool(const std::string& program)
{
    return Run("command -v " + Quote(program) + " >/dev/null").exitCode == 0;
}

std::filesystem::path SourceDir()
{
    if (const char* dir = std::getenv("QV_SOURCE_DIR"))
        return dir;
    // __FILE__ is the path the compiler was given; two parents up from
    // repo/testsupport/TestSupport.cpp is repo.
    return std::filesystem::path(__FILE__).parent_path().parent_path();
}

std::u16string U16(const std::string& utf8) { return QVCore::FromUtf8(utf8); }
std::string U8(const std::u16string& utf16) { return QVCore::ToUtf8(utf16); }

} // namespace QVTest
