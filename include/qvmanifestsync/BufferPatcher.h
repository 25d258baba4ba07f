// Applies one binary patch to a byte buffer in memory through the patch engine
// (libQVPatchApply.so, loaded on first use).
#pragma once

#include <qvmanifestsync/core/Exception.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace fileSynchronization {

// A failure of the patch engine or of the patcher's own checks. The code is the failing engine
// call's result, -1 for the patcher's checks, 2 for an error that the engine reported while
// applying.
class QV_EXPORT CBufferPatchException : public QVCore::CException {
    QV_DECLARE_EXCEPTION_KIND(CBufferPatchException)
public:
    CBufferPatchException(int32_t code, std::u16string message, QVCore::CThrowSite site);
};

class QV_EXPORT CBufferPatcher {
public:
    // Opens an engine channel and parses the patch header; the patch must not be empty.
    explicit CBufferPatcher(std::vector<uint8_t> patchContent);
    ~CBufferPatcher();
    CBufferPatcher(const CBufferPatcher&) = delete;
    CBufferPatcher& operator=(const CBufferPatcher&) = delete;

    // The patched bytes. prePatchedBuffer must be exactly the old size the patch names; it is
    // never written to. One call per patcher: a second raises CInvalidOperationException.
    std::vector<uint8_t> ApplyPatches(const std::vector<uint8_t>& prePatchedBuffer);

private:
    class impl;
    std::unique_ptr<impl> m_impl;
};

} // namespace fileSynchronization
