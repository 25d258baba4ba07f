// Arbitrary bytes opened as a signed package: every failure is one of the library's exceptions,
// and a package that opens has a signer and a version.
#include "opc/SignedVersionedContainer.h"

#include "core/base/String.h"

#include <filesystem>
#include <fstream>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto path = std::filesystem::temp_directory_path() / ("qv_pkg_fuzz_" + std::to_string(getpid()) + ".qvp");
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    try {
        Packaging::CSignedVersionedContainer package(QVCore::FromUtf8(path.string()), [](const auto&) { return true; });
        if (package.GetSignatureManifest().certificates.empty() || package.GetPackageProperties().version.Major() < 0)
            __builtin_trap();
    } catch (const QVCore::CException&) {
    }
    std::filesystem::remove(path);
    return 0;
}
