// Writes a signed package: payload entries, "package/contentTypes.xml", the signature manifest
// with the SHA-256 digest of every entry (the two documents included) and the signer's
// certificates, its RSASSA-PKCS1-v1_5 SHA-256 signature, and the properties document.
#pragma once

#include "producer/SigningIdentity.h"

#include <qvmanifestsync/core/DateTime.h>
#include <qvmanifestsync/core/Version.h>

#include <string>
#include <vector>

namespace Producer {

struct PackageEntry {
    std::u16string name;
    std::vector<uint8_t> bytes;
    std::u16string contentType = u"application/octet-stream";
    bool compress = true;
};

struct SignedPackageSpec {
    std::vector<PackageEntry> entries;
    QVCore::CVersion version;
    QVCore::CDateTime createdOn;
    SigningIdentity signer;
};

void WriteSignedPackage(const std::u16string& path, const SignedPackageSpec& recipe);

} // namespace Producer
