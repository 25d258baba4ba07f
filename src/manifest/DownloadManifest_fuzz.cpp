// Any text as a manifest: the load raises an exception of the library's family, or every
// accessor of the loaded manifest answers consistently (keys unique and found, deltas sorted and
// stamped with their file's key, packages matching their packageRef, the timestamp in UTC).
#include <qvmanifestsync/DownloadManifest.h>
#include <qvmanifestsync/core/Exception.h>

#include "core/base/String.h"

#include <algorithm>
#include <cstdlib>
#include <set>

namespace {

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

template <typename Get>
void CheckKeys(const std::vector<std::u16string>& keys, Get get)
{
    Check(std::set<std::u16string>(keys.begin(), keys.end()).size() == keys.size());
    for (const auto& key : keys)
        Check(get(key).GetKey() == key);
    // U+0001 cannot occur in XML, so no key holds it.
    try {
        get(u"\u0001");
        Check(false);
    } catch (const QVCore::CArgumentOutOfRangeException&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Anything else would be taken as a file path.
    if (size == 0 || data[0] != '<')
        return 0;
    const std::u16string text = QVCore::FromUtf8(std::string_view(reinterpret_cast<const char*>(data), size));
    try {
        const fileSynchronization::CDownloadManifest loaded(text);
        const fileSynchronization::CDownloadManifest m(loaded);
        Check(m.GetTimestamp().Kind() == QVCore::DateTimeKind::Utc);
        Check(m.GetCoreFileLookupKeys().size() == loaded.GetCoreFileLookupKeys().size());
        CheckKeys(m.GetResourceLookupKeys(), [&](const std::u16string& k) -> auto& { return m.GetResourceDescriptor(k); });
        CheckKeys(m.GetReferencedManifestLookupKeys(),
                  [&](const std::u16string& k) -> auto& { return m.GetReferencedManifestDescriptor(k); });
        CheckKeys(m.GetCoreFileLookupKeys(), [&](const std::u16string& k) -> auto& { return m.GetCoreFileDescriptor(k); });
        for (const auto& key : m.GetCoreFileLookupKeys()) {
            const auto& file = m.GetCoreFileDescriptor(key);
            const auto& deltas = file.GetDeltas();
            Check(std::is_sorted(deltas.begin(), deltas.end(),
                                 [](const auto& a, const auto& b) { return a.FromVersion < b.FromVersion; }));
            for (const auto& delta : deltas)
                Check(delta.CoreFileKey == key && delta.PatchDataFilePath.empty() && !delta.PatchDeltaManifest &&
                      !delta.DownloadUri.IsEmpty());
            Check((file.GetPackage() != nullptr) == !file.GetPackageRef().empty());
            Check(!file.GetPackage() || file.GetPackage()->GetKey() == file.GetPackageRef());
            Check(!file.GetDownloadUri().IsEmpty());
        }
        for (const auto& prerequisite : m.GetWindowsPrerequisites())
            Check(prerequisite.GetDetection().detectionType >= fileSynchronization::DetectionType::None &&
                  prerequisite.GetDetection().detectionType <= fileSynchronization::DetectionType::VersionedFolder);
        Check(m.GetWindowsBundles().size() == loaded.GetWindowsBundles().size());
    } catch (const QVCore::CException&) {
    }
    return 0;
}
