// Writes a signed versioned container: the parts given, the content types, the package and
// origin relationships, the core properties with version and date, an XML signature over every
// part (a standard XML-DSig verifier accepts the signature itself), and the signature manifest
// with the extended signature that prove the relationships parts and the XML signature.
#pragma once

#include "producer/SigningIdentity.h"

#include <qvmanifestsync/core/DateTime.h>
#include <qvmanifestsync/core/Version.h>

#include <cstdint>
#include <string>
#include <vector>

namespace Producer {

struct ContainerPart {
    // '/'-separated, no leading '/', no empty, "." or ".." segments, none of "%?#\" or controls.
    std::u16string name;
    std::vector<uint8_t> bytes;
    // Empty: the Default for the name's extension (application/octet-stream when there is none).
    std::u16string contentType;
    bool compress = true;
    // Stored encoded with the container version and salt (content type "application/qv.opaque+bin").
    bool opaque = false;
    // 8 bytes, so that the encoding can be made again byte for byte; empty: a random salt.
    std::vector<uint8_t> salt;
};

struct VersionedContainerSpec {
    std::vector<ContainerPart> parts;
    QVCore::CVersion version;
    QVCore::CDateTime created;
    SigningIdentity signer;
    // The container that this one follows, or empty. An opaque part whose content is that of the
    // opaque part of the same name there keeps that part's encoded bytes (its key, and the version
    // it was encoded with, which nothing compares with the container's), so that a delta between
    // the two leaves it as it is stored instead of encoding it again.
    std::u16string previous;
};

// Raises CArgumentException for a part name that is refused or taken twice (letter case
// ignored), and what the zip, XML and crypto layers raise.
void WriteVersionedContainer(const std::u16string& path, const VersionedContainerSpec& recipe);

// The zip entry name of the XML signature part that WriteVersionedContainer writes.
std::u16string XmlSignaturePartName();

} // namespace Producer
