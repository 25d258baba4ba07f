#include <qvmanifestsync/PatchDeltaManifestParser.h>
#include <qvmanifestsync/PatchDeltaModel.h>

#include "opc/VersionedContainer.h"

namespace fileSynchronization {

namespace {
constexpr const char16_t* kChangeManifestPartName = u"patchDeltaManifest.obf";
}

void CPatchDeltaModel::FinalizePatchDataDownload(const std::u16string& patchDataFilePath)
{
    PatchDataFilePath = patchDataFilePath;
    std::vector<uint8_t> document;
    {
        // Opening checks the signature and every part digest; the part comes back decoded.
        Opc::CVersionedContainer container(PatchDataFilePath, Opc::CanBuildCertificateChain, true);
        document = container.GetPartBytes(kChangeManifestPartName, false);
    }
    PatchDeltaManifest = std::make_shared<CPatchDeltaManifestParser>(std::move(document));
}

} // namespace fileSynchronization
