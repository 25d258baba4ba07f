// A signed package: a zip with a content-types document, a signature manifest that lists the
// SHA-256 digest of each signed entry and carries the signer's certificates, a signature over
// the manifest, and a properties document with the creation date and the version. Construction
// validates all of it; an object that exists has passed.
#pragma once

#include "core/base/String.h"
#include "core/x509/X509Certificate.h"
#include "opc/ContainerException.h"

#include <qvmanifestsync/core/DateTime.h>
#include <qvmanifestsync/core/Version.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace QVCore::IO::Compression {
class CZipArchive;
}

namespace Packaging {

using SignerAcceptance =
    std::function<bool(const std::vector<QVCore::Security::Cryptography::CX509Certificate>&)>;

struct CContentTypes {
    std::map<std::u16string, std::u16string, QVCore::IgnoreCaseLess> types;
    static CContentTypes Read(const QVCore::IO::Compression::CZipArchive& archive);
};

struct CSignatureManifest {
    std::vector<QVCore::Security::Cryptography::CX509Certificate> certificates;
    std::map<std::u16string, std::vector<uint8_t>, QVCore::IgnoreCaseLess> entries;
    static CSignatureManifest Read(const QVCore::IO::Compression::CZipArchive& archive);
};

struct CPackageProperties {
    QVCore::CDateTime createdOn;
    QVCore::CVersion version;
    static CPackageProperties Read(const QVCore::IO::Compression::CZipArchive& archive);
};

class CSignedVersionedContainer {
public:
    // acceptSigners gets the manifest's certificates, the signing certificate first.
    CSignedVersionedContainer(const std::u16string& containerPath, SignerAcceptance acceptSigners);
    ~CSignedVersionedContainer();
    CSignedVersionedContainer(const CSignedVersionedContainer&) = delete;
    CSignedVersionedContainer& operator=(const CSignedVersionedContainer&) = delete;

    const CPackageProperties& GetPackageProperties() const;
    const CContentTypes& GetContentTypes() const;
    const CSignatureManifest& GetSignatureManifest() const;

    class impl;

private:
    std::unique_ptr<impl> m_impl;
};

} // namespace Packaging
