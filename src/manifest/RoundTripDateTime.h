// Date-time attributes of the manifest: normalised to the round-trip form, then parsed as UTC.
#pragma once

#include <qvmanifestsync/core/DateTime.h>

#include <string_view>

namespace fileSynchronization {

QVCore::CDateTime ParseRoundTripDateTime(std::u16string_view text);

} // namespace fileSynchronization
