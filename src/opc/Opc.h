// A versioned OPC container: a zip package whose parts are served by name once its signature
// and every part digest have been checked. Construction is the check; an object that exists
// has passed it.
#pragma once

#include "core/x509/X509Certificate.h"
#include "opc/ContainerException.h"

#include <qvmanifestsync/core/DateTime.h>
#include <qvmanifestsync/core/Version.h>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Opc {

using CertificateList = std::vector<QVCore::Security::Cryptography::CX509Certificate>;

// Asked about the signing certificate, with the other certificates that the signature carries
// (untrusted intermediates from which its chain may be built). A callable that takes the
// certificate alone is asked about the certificate alone.
class CertificateAcceptance {
public:
    CertificateAcceptance() = default;
    CertificateAcceptance(std::nullptr_t) {}
    template <typename F>
        requires std::invocable<const F&, const QVCore::Security::Cryptography::CX509Certificate&,
                                const CertificateList&>
    CertificateAcceptance(F f) : m_accept(std::move(f))
    {
    }
    template <typename F>
        requires(std::invocable<const F&, const QVCore::Security::Cryptography::CX509Certificate&> &&
                 !std::invocable<const F&, const QVCore::Security::Cryptography::CX509Certificate&,
                                 const CertificateList&>)
    CertificateAcceptance(F f)
        : m_accept([f = std::move(f)](const QVCore::Security::Cryptography::CX509Certificate& c,
                                      const CertificateList&) { return static_cast<bool>(f(c)); })
    {
    }
    explicit operator bool() const noexcept { return static_cast<bool>(m_accept); }
    bool operator()(const QVCore::Security::Cryptography::CX509Certificate& certificate,
                    const CertificateList& intermediates = {}) const
    {
        return m_accept(certificate, intermediates);
    }

private:
    std::function<bool(const QVCore::Security::Cryptography::CX509Certificate&, const CertificateList&)> m_accept;
};

// The usual acceptance: the certificate chains to a trust anchor now, through the given
// intermediates where it needs them (an intermediate is never an anchor).
bool CanBuildCertificateChain(const QVCore::Security::Cryptography::CX509Certificate& certificate,
                              const CertificateList& intermediates = {});

// The largest part that is read whole before the signature has been checked (the signature,
// its manifest and extended signature, relationships and content types): 8 MiB.
inline constexpr uint64_t kMaxSignaturePartSize = 8u << 20;

// The largest part that is read whole: 2 GiB.
inline constexpr uint64_t kMaxPartSize = 0x80000000;

// A part that an opening checked: its signed digest and the zip entry that holds it.
struct CheckedPart {
    std::vector<uint8_t> digest;
    std::u16string digestAlgorithm;
    uint32_t crc = 0;
    uint64_t size = 0;
    uint64_t compressedSize = 0;
    bool compressed = false;
};
// By zip entry name.
using CheckedParts = std::map<std::u16string, CheckedPart>;

// What an opening checks besides the signature (proved whenever there is an acceptance callback)
// and the digests of the parts that make up the package itself: the relationships, the content
// types, the core properties that carry the version, the signature origin and signature parts.
struct OpeningChecks {
    // False: the content parts are not read. The version, the part table and every digest are
    // then as signed, but a damaged content part goes unnoticed until it is read.
    bool contentParts = true;
    // True (with contentParts false): the part table holds the package's own parts only, so
    // that reading a version costs little however many parts the container has; the object then
    // serves the version and those parts, and knows no content part.
    bool packageOnly = false;
    // Parts that an earlier opening checked (GetCheckedParts), in a file that this one was made
    // from: a part whose signed digest and zip entry (CRC, sizes, method) are as listed there is
    // the very entry checked then, copied as it was stored, and is not inflated again.
    const CheckedParts* checkedBefore = nullptr;
};

class COpc {
public:
    // Opens containerPath (read-only, or for update) and checks it; every failure propagates
    // and no object exists. acceptCertificate may be empty: then only the digests of the parts
    // that are not special are checked.
    COpc(const std::u16string& containerPath, CertificateAcceptance acceptCertificate, bool readOnly,
         const OpeningChecks& checks = {});
    virtual ~COpc();
    COpc(const COpc&) = delete;
    COpc& operator=(const COpc&) = delete;

    virtual std::vector<uint8_t> GetPartBytes(const std::u16string& partName, bool verifyHash);
    virtual void AddPart(const std::u16string& partName, const std::vector<uint8_t>& bytes, bool compress);
    // As AddPart, taking the bytes over instead of copying them.
    void AddPart(const std::u16string& partName, std::vector<uint8_t>&& bytes, bool compress);
    // As AddPart taking the bytes over, for bytes that do not compress (an opaque part's encoded
    // form, ciphertext): a compressed entry holds them in deflate's stored blocks.
    void AddIncompressiblePart(const std::u16string& partName, std::vector<uint8_t>&& bytes, bool compress);
    virtual void DeletePart(const std::u16string& partName);
    virtual void RenamePart(const std::u16string& fromPartName, const std::u16string& toPartName, bool compress);

    // Empty when no content type applies.
    std::u16string GetContentType(const std::u16string& partName) const;
    // The bytes that GetPartBytes of COpc gives for the part (as stored), without reading them;
    // an unknown part raises what GetPartBytes raises, a part whose entry is missing answers 0.
    uint64_t GetPartLength(const std::u16string& partName) const;
    QVCore::CVersion GetContainerVersion() const;
    QVCore::CDateTime GetContainerDate() const;
    // True when the part has a digest that the opening checked (or that an edit recorded).
    bool IsSignedPart(const std::u16string& partName) const;
    // Part names of the part table, in its order.
    std::vector<std::u16string> GetPartNames() const;
    // The parts whose digests this opening checked against their bytes, and that no edit has
    // touched since (deleted, added or renamed), with the entries that hold them.
    CheckedParts GetCheckedParts() const;
    const std::u16string& GetPath() const;
    // Parts added (AddPart) wait for the write in memory up to this many bytes, then in a spill
    // file beside the container; the bytes waiting in memory now.
    void SetAddedMemoryLimit(uint64_t bytes);
    uint64_t GetAddedMemoryBytes() const noexcept;
    // Writes the changes of a container opened for update and releases the file, raising what
    // the zip archive raises (a full disk as itself); later calls do nothing. Without it, the
    // destructor writes them and a failure is only traced.
    void Close();

    class impl;

private:
    std::unique_ptr<impl> m_impl;
};

// A part name as the part table keys it (letter case ignored): without its leading slash.
std::u16string TrimLeadingSlash(const std::u16string& name);

// Percent-decoding of a part name; exposed for the writers, which must name parts the same way.
std::u16string UnescapePartName(const std::u16string& name);

} // namespace Opc
