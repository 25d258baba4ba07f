// Helpers for tests: a temporary folder that removes itself, file I/O, outside commands, scoped
// environment variables and hexadecimal text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace QVTest {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& Path() const { return m_path; }
    std::filesystem::path operator/(const std::string& name) const { return m_path / name; }
    // The path as the library's UTF-16 text.
    std::u16string U16(const std::string& name = {}) const;

private:
    std::filesystem::path m_path;
};

std::vector<uint8_t> ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);
void WriteFile(const std::filesystem::path& path, const std::string& text);
std::vector<uint8_t> Bytes(const std::string& text);
// Bytes that do not compress, the same for the same seed.
std::vector<uint8_t> Noise(size_t size, uint32_t seed);
// Lower-case hexadecimal text of the bytes.
std::string Hex(const std::vector<uint8_t>& bytes);

// Sets a variable (or, given null, removes it) for one scope and puts the old value back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_old;
};

struct CommandResult {
    int exitCode = -1;
    std::string output; // standard output and standard error together
};
// Runs a shell command line; the caller quotes its arguments (see Quote).
CommandResult Run(const std::string& commandLine);
std::string Quote(const std::string& argument);
std::string Quote(const std::filesystem::path& argument);
// True when the outside program is on PATH; tests that need one skip without it.
bool HaveTool(const std::string& program);

// The repository's source folder (for checked-in fixtures).
std::filesystem::path SourceDir();

std::u16string U16(const std::string& utf8);
std::string U8(const std::u16string& utf16);

} // namespace QVTest
