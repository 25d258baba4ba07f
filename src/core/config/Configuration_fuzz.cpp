// Any bytes either read as a configuration with a named root, or are refused with one of the
// library's exceptions; nothing else escapes.
#include "core/config/Configuration.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    try {
        const auto config = QVCore::Configuration::CConfigurationManager::OpenConfigurationFromBytes(data, size, u"fuzz");
        if (config.GetRoot().name.empty() || config.GetRoot().isAttribute)
            std::abort();
    } catch (const QVCore::CException&) {
    }
    return 0;
}
