// Arbitrary bytes opened as a versioned container with the accept-all callback: every failure is
// one of the library's exceptions, and a container that opens serves each signed part verified.
#include "opc/VersionedContainer.h"

#include "core/base/String.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto path = std::filesystem::temp_directory_path() / ("qv_opc_fuzz_" + std::to_string(getpid()) + ".qvc");
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    try {
        Opc::CVersionedContainer container(QVCore::FromUtf8(path.string()), [](const auto&) { return true; }, true);
        for (const auto& name : container.GetPartNames())
            if (container.IsSignedPart(name) && container.COpc::GetPartBytes(name, true).size() > Opc::kMaxPartSize)
                __builtin_trap();
    } catch (const QVCore::CException&) {
    }
    std::filesystem::remove(path);
    return 0;
}
