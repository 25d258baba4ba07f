// Arbitrary bytes as a change manifest: either a library exception, or lists whose required
// names are all present.
#include <qvmanifestsync/PatchDeltaManifestParser.h>
#include <qvmanifestsync/core/Exception.h>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    try {
        const fileSynchronization::CPatchDeltaManifestParser p(std::vector<uint8_t>(data, data + size));
        for (const auto& d : p.GetPatchDeltaDescriptors())
            if (d->GetPackagePartName().empty())
                std::abort();
        for (const auto& a : p.GetNewPartDescriptors())
            if (a->GetNewPartName().empty() || a->GetNewContentPartName().empty())
                std::abort();
        for (const auto& r : p.GetRenamePartDescriptors())
            if (r->GetFromPartName().empty() || r->GetToPartName().empty())
                std::abort();
    } catch (const QVCore::CException&) {
    }
    return 0;
}
