// Real PE images for tests, built with the mingw-w64 cross compilers and windres.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>

namespace QVTest {

enum class PeArch { X86, X64 };   // PE32 (i686) and PE32+ (x86_64)
enum class PeKind { Exe, Dll };

struct PeImageSpec {
    PeArch arch = PeArch::X64;
    PeKind kind = PeKind::Exe;
    // FILEVERSION of a VERSIONINFO resource; none builds an image without resources.
    std::optional<std::array<int, 4>> fileVersion;
    // Extra bytes of initialised data, to make larger images.
    size_t padding = 0;
};

// True when the cross compilers and windres are on PATH.
bool HavePeToolchain();
// Builds the image into dir under name and returns its path; fails the test (and returns an
// empty path) when a tool fails.
std::filesystem::path BuildPeImage(const std::filesystem::path& dir, const std::string& name, const PeImageSpec& recipe);

} // namespace QVTest
