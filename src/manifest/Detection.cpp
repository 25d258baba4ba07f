/*
 * Maps a detection type's text to its enumerator by exact comparison, so case and surrounding
 * spaces matter: "File" matches, "file" does not. Unmatched text, the empty string included,
 * throws instead of yielding a default.
 */
#include <qvmanifestsync/Detection.h>

#include <qvmanifestsync/core/Exception.h>

namespace fileSynchronization {

DetectionType DetectionTypeExt::Parse(std::u16string_view text)
{
    if (text == u"Registry")
        return DetectionType::Registry;
    if (text == u"File")
        return DetectionType::File;
    if (text == u"Scm")
        return DetectionType::Scm;
    if (text == u"VersionedFolder")
        return DetectionType::VersionedFolder;
    throw QVCore::CArgumentOutOfRangeException(u"detectionType", std::u16string(text), u"Invalid detection type",
                                               QV_THROW_SITE);
}

} // namespace fileSynchronization
