// What the file synchronizer tests share: one test PKI and trust-anchor file per program, local
// files of each kind written with the producer, the encoders and the PE tool chain, and small
// manifests around them. Test code only.
#pragma once

#include <qvmanifestsync/DownloadManifest.h>
#include <qvmanifestsync/core/Exception.h>

#include "core/io/Stream.h"
#include "core/zip/ZipArchive.h"
#include "encoded/Encoding.h"
#include "opc/VersionedContainer.h"
#include "producer/ContainerWriter.h"
#include "producer/PackageWriter.h"
#include "producer/TestPki.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace FileSyncTest {

inline const Producer::TestPki& Pki()
{
    static const Producer::TestPki pki = Producer::TestPki::Create();
    return pki;
}

inline QVCore::CDateTime Created()
{
    return QVCore::CDateTime(2026, 12, 1, 10, 30, 5, QVCore::DateTimeKind::Utc);
}

// Data encoded with the current header: raw deflate and DES behind "QVBHDR01" carrying version.
inline std::vector<uint8_t> Encode(const std::vector<uint8_t>& content, const QVCore::CVersion& version)
{
    auto encoded = std::make_shared<QVCore::IO::CMemoryStream>();
    auto stream = crypto::CompressAndEncode(encoded, version, {});
    stream->Write(content.data(), content.size());
    stream->Close();
    return encoded->GetBuffer();
}

// The legacy header "TRVXFM07" with a version, ahead of payload bytes that a version read never
// deciphers.
inline std::vector<uint8_t> LegacyHeaderFile(uint16_t major, uint16_t minor, uint16_t build, uint16_t revision)
{
    std::vector<uint8_t> h = {'T', 'R', 'V', 'X', 'F', 'M', '0', '7', 24, 0, 1, 0, 0, 0, 0, 0};
    for (uint16_t w : {major, minor, build, revision}) {
        h.push_back(static_cast<uint8_t>(w));
        h.push_back(static_cast<uint8_t>(w >> 8));
    }
    h.insert(h.end(), 64, 0x5A);
    return h;
}

inline void WriteContainer(const std::u16string& path, const QVCore::CVersion& version,
                           const Producer::SigningIdentity& signer, std::vector<Producer::ContainerPart> parts = {})
{
    Producer::VersionedContainerSpec recipe;
    recipe.version = version;
    recipe.created = Created();
    recipe.signer = signer;
    recipe.parts = std::move(parts);
    if (recipe.parts.empty())
        recipe.parts.push_back({u"content/readme.txt", QVTest::Bytes("Read me.\n"), u"", true, false, {}});
    Producer::WriteVersionedContainer(path, recipe);
}

inline void WritePackage(const std::u16string& path, const QVCore::CVersion& version,
                         const Producer::SigningIdentity& signer)
{
    Producer::SignedPackageSpec recipe;
    recipe.version = version;
    recipe.createdOn = Created();
    recipe.signer = signer;
    recipe.entries = {{u"payload/app.bin", QVTest::Bytes("application bytes"), u"application/octet-stream", true}};
    Producer::WriteSignedPackage(path, recipe);
}

// Replaces a zip entry's bytes (delete and add, as libzip keeps old settings on replace).
inline void ReplaceEntry(const std::u16string& zipPath, const std::u16string& name,
                         const std::function<void(std::vector<uint8_t>&)>& change)
{
    QVCore::IO::Compression::CZipArchive zip(zipPath, QVCore::IO::Compression::ZipArchiveMode::Update);
    auto entry = zip.GetEntry(name);
    ASSERT_TRUE(entry.has_value()) << QVTest::U8(name);
    auto bytes = entry->Open()->ReadToEnd();
    change(bytes);
    ASSERT_TRUE(zip.DeleteEntry(name));
    zip.AddEntry(name, bytes, true);
    zip.Close();
}

// A manifest with one core file per element of files (each a ready "<file .../>" text).
inline std::u16string Manifest(const std::string& files)
{
    return QVTest::U16("<manifest schemaVersion=\"1.0\" timestamp=\"2026-12-01T00:00:00Z\"><files>" + files +
                       "</files></manifest>");
}

inline std::string CoreFile(const std::string& key, const std::string& type, const std::string& version,
                            const std::string& deltas = {})
{
    return "<file key=\"" + key + "\" name=\"" + key + ".bin\" type=\"" + type + "\" version=\"" + version +
           "\" dateTime=\"2026-12-01T00:00:00Z\" size=\"100\" downloadUri=\"https://cdn.example.com/" + key +
           ".bin\">" + (deltas.empty() ? "" : "<deltas>" + deltas + "</deltas>") + "</file>";
}

inline std::string Delta(const std::string& from, const std::string& to, int64_t size = 10)
{
    return "<delta fromVersion=\"" + from + "\" toVersion=\"" + to + "\" size=\"" + std::to_string(size) +
           "\" downloadUri=\"https://cdn.example.com/d/c_" + from + "_" + to + ".dlt\"/>";
}

// Points the trust-anchor setting at the test root for the life of a test.
class Fixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        QVTest::WriteFile(dir / "anchors.pem", Pki().AnchorsPem());
        setenv("QV_TRUSTED_ROOTS", (dir / "anchors.pem").c_str(), 1);
    }
    void TearDown() override { unsetenv("QV_TRUSTED_ROOTS"); }

    QVTest::TempDir dir;
};

// The stored bytes of every part of a signed container, by name: what two equal containers share.
inline std::map<std::u16string, std::vector<uint8_t>> StoredParts(const std::u16string& path)
{
    Opc::CVersionedContainer container(path, Opc::CanBuildCertificateChain, true);
    std::map<std::u16string, std::vector<uint8_t>> parts;
    for (const auto& name : container.GetPartNames())
        parts[name] = container.COpc::GetPartBytes(name, false);
    return parts;
}

// "Kind: message (Parameter 'name')" of a library exception, for tables of expected failures.
inline std::string Describe(const QVCore::CException& e)
{
    const std::string full = QVTest::U8(e.GetFullMessage());
    return full.substr(0, full.rfind(" (0x"));
}

} // namespace FileSyncTest
