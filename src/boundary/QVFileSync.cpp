// The flat delta-sync functions: each call loads the manifest, works on one target file and
// keeps nothing.
#include "boundary/GuardBoundary.h"
#include "boundary/ResultBlocks.h"

#include "core/io/File.h"

#include <qvmanifestsync/DownloadManifest.h>
#include <qvmanifestsync/FileSynchronizer.h>
#include <qvmanifestsync/core/Exception.h>
#include <qvmanifestsync/qvmanifestsync.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

namespace {

using fileSynchronization::CDownloadManifest;
using fileSynchronization::CFileSynchronizer;
using fileSynchronization::CPatchDeltaModel;
using QVBoundary::Refusal::FlatFunction;
using QVCore::HRESULT;
using QVCore::IO::CPath;

// Both flat functions cast their HRESULT to uint32_t on the way out, so the build stops if the
// public constant and the internal refusal code ever differ.
static_assert(QVMS_ERROR_INVALID_PARAMETER == static_cast<uint32_t>(FlatFunction));

// Reads the first unit without a null check, so rule out null before calling.
bool IsEmpty(const char16_t* s) { return s[0] == u'\0'; }

// The arguments both functions begin with, refused in their order (each null, then empty) from
// the calling entry point; Ok when all are given.
HRESULT RefuseRequestArguments(const char* entry, int line, const char16_t* coreFileKey,
                               const char16_t* protectManifestPath, const char16_t* targetFilePath,
                               const DeltaResult* deltaResult)
{
    // The order of the rows is the order of refusal: a call with an empty key and a null target
    // path is refused for the key.
    const struct {
        const char16_t* value;
        std::u16string_view null;
        std::u16string_view empty;
    } texts[] = {
        {coreFileKey, u"'coreFileKey' is null.", u"'coreFileKey' is empty."},
        {protectManifestPath, u"'protectManifestPath' is null.", u"'protectManifestPath' is empty."},
        {targetFilePath, u"'targetFilePath' is null.", u"'targetFilePath' is empty."},
    };
    for (const auto& text : texts) {
        // Null has to be tested before empty, because IsEmpty dereferences the pointer.
        if (!text.value)
            return QVBoundary::RefuseArgument(entry, __FILE__, line, text.null, FlatFunction);
        if (IsEmpty(text.value))
            return QVBoundary::RefuseArgument(entry, __FILE__, line, text.empty, FlatFunction);
    }
    if (!deltaResult)
        return QVBoundary::RefuseArgument(entry, __FILE__, line, u"'deltaResult' is null.", FlatFunction);
    // Ok is zero, which lets the callers test the result directly in an if.
    return QVCore::Status::Ok;
}

// Steps shared by both functions: the manifest, its file synchronizer and the target's currency.
struct CDeltaSyncRequest {
    // Construct this inside the RunGuarded lambda: copying the strings and building the manifest
    // can throw, and neither may unwind into the host.
    CDeltaSyncRequest(const char16_t* coreFileKey, const char16_t* protectManifestPath, const char16_t* targetFilePath)
        : key(coreFileKey), target(targetFilePath), synchronizer(CDownloadManifest(std::u16string(protectManifestPath)))
    {
    }

    // The two synchronizer calls take target and key in opposite orders. Both are std::u16string,
    // so a swapped pair would still compile.
    bool IsCurrent() const { return synchronizer.IsLocalFileCurrent(target, key); }
    std::vector<CPatchDeltaModel> Models() const { return synchronizer.GetPatchDeltaModels(key, target); }

    std::u16string key;
    std::u16string target;
    CFileSynchronizer synchronizer;
};

} // namespace

extern "C" QVMS_API uint32_t QVSelectedDeltaDownloadUris(const char16_t* coreFileKey, const char16_t* protectManifestPath,
                                                         const char16_t* targetFilePath, UriBlockEntry** data,
                                                         uint64_t* dataCount, DeltaResult* deltaResult)
{
    // The macros are expanded here and not in the helper, so that a refusal names this function
    // and line. A refused call leaves the out parameters untouched.
    if (const HRESULT refused = RefuseRequestArguments(__PRETTY_FUNCTION__, __LINE__, coreFileKey, protectManifestPath,
                                                       targetFilePath, deltaResult))
        return static_cast<uint32_t>(refused);
    // These two come after the shared arguments, so a null 'deltaResult' is reported ahead of a
    // null 'data'.
    if (!data)
        return QV_REFUSE_ARGUMENT(u"'data' is null.", FlatFunction);
    if (!dataCount)
        return QV_REFUSE_ARGUMENT(u"'dataCount' is null.", FlatFunction);

    const HRESULT status = QVBoundary::RunGuarded(u"QVSelectedDeltaDownloadUris", [&]() -> HRESULT {
        const CDeltaSyncRequest request(coreFileKey, protectManifestPath, targetFilePath);
        // A current target is a success with a null block and a count of zero. The null stored
        // when the allocation fails comes with ENOMEM instead, so hosts tell the two apart by the
        // return value.
        if (request.IsCurrent()) {
            *data = nullptr;
            *dataCount = 0;
            *deltaResult = DeltaResult_Current;
            return QVCore::Status::Ok;
        }
        const std::vector<CPatchDeltaModel> models = request.Models();
        std::vector<std::u16string> uris;
        DeltaResult outcome = DeltaResult_Delta;
        // No models means that no delta path serves the target. With a target at 1.0 and a single
        // delta from 1.5 to 2.0, the answer is one entry, the full download URI, marked WholeFile.
        if (models.empty()) {
            uris.push_back(request.synchronizer.GetManifest().GetCoreFileDescriptor(request.key).GetDownloadUri().ToString());
            outcome = DeltaResult_WholeFile;
        } else {
            // The block keeps the order of the models.
            for (const CPatchDeltaModel& model : models)
                uris.push_back(model.DownloadUri.ToString());
        }
        UriBlockEntry* block = QVBoundary::WriteUriBlock(uris);
        *data = block;
        // The null is already stored in 'data' at this point, while 'dataCount' and 'deltaResult'
        // keep what the caller had in them. The plain errno value passes through HRESULT
        // unchanged.
        if (!block)
            return ENOMEM;
        *dataCount = uris.size();
        *deltaResult = outcome;
        return QVCore::Status::Ok;
    });
    return static_cast<uint32_t>(status);
}

// Patches the target in place of handing out URIs: the delta files must already lie in the folder,
// since nothing here downloads them. 'deltaResult' tells the host what happened, as Current,
// WholeFile and Delta all return Ok.
extern "C" QVMS_API uint32_t QVDeltaFileSyncToLatestVersion(const char16_t* coreFileKey,
                                                            const char16_t* protectManifestPath,
                                                            const char16_t* targetFilePath,
                                                            const char16_t* deltaFilesDirectory,
                                                            DeltaResult* deltaResult)
{
    if (const HRESULT refused = RefuseRequestArguments(__PRETTY_FUNCTION__, __LINE__, coreFileKey, protectManifestPath,
                                                       targetFilePath, deltaResult))
        return static_cast<uint32_t>(refused);

    const HRESULT status = QVBoundary::RunGuarded(u"QVDeltaFileSyncToLatestVersion", [&]() -> HRESULT {
        const CDeltaSyncRequest request(coreFileKey, protectManifestPath, targetFilePath);
        if (request.IsCurrent()) {
            *deltaResult = DeltaResult_Current;
            return QVCore::Status::Ok;
        }
        std::vector<CPatchDeltaModel> models = request.Models();
        // Nothing is patched in this case; the host has to fetch the whole file itself.
        if (models.empty()) {
            *deltaResult = DeltaResult_WholeFile;
            return QVCore::Status::Ok;
        }
        // A null or empty directory means that the delta files lie beside the target.
        const std::u16string folder = deltaFilesDirectory && !IsEmpty(deltaFilesDirectory)
                                          ? std::u16string(deltaFilesDirectory)
                                          : CPath::GetDirectoryName(request.target);
        for (CPatchDeltaModel& model : models)
            model.FinalizePatchDataDownload(CPath::Combine(folder, CPath::GetFileName(model.DownloadUri.GetPath())));
        // This has to follow the loop, which tells the models where their files are. The result is
        // stored after it, so a patch that throws leaves 'deltaResult' as it was.
        request.synchronizer.SyncFileByPatching(request.target, models);
        *deltaResult = DeltaResult_Delta;
        return QVCore::Status::Ok;
    });
    return static_cast<uint32_t>(status);
}
