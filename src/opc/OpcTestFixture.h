// What the container tests share: a PKI made once per test program, the anchors setting, a
// standard signed container, and zip rewriting to tamper with it.
#pragma once

#include "core/base/Convert.h"
#include "core/crypto/Hash.h"
#include "core/zip/ZipArchive.h"
#include "opc/OpcNames.h"
#include "producer/ContainerWriter.h"
#include "producer/TestPki.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace OpcTest {

inline const Producer::TestPki& Pki()
{
    static const Producer::TestPki pki = Producer::TestPki::Create();
    return pki;
}

using Entries = std::vector<std::pair<std::u16string, std::vector<uint8_t>>>;

inline Entries ReadEntries(const std::u16string& path)
{
    QVCore::IO::Compression::CZipArchive zip(path, 0);
    Entries entries;
    for (const auto& name : zip.GetEntryNames()) {
        auto stream = zip.GetEntry(name)->Open();
        entries.emplace_back(name, stream->ReadToEnd());
    }
    return entries;
}

inline void WriteEntries(const std::u16string& path, const Entries& entries)
{
    QVCore::IO::Compression::CZipArchive zip(path, QVCore::IO::Compression::ZipArchiveMode::Create);
    for (const auto& [name, bytes] : entries)
        zip.AddEntry(name, bytes, true);
    zip.Close();
}

inline std::vector<uint8_t>& Entry(Entries& entries, const std::u16string& name)
{
    for (auto& [n, bytes] : entries)
        if (n == name)
            return bytes;
    ADD_FAILURE() << "no entry " << QVTest::U8(name);
    static std::vector<uint8_t> none;
    return none;
}

// Replaces the first occurrence of from by to in the entry's text.
inline void ReplaceText(Entries& entries, const std::u16string& name, const std::string& from, const std::string& to)
{
    auto& bytes = Entry(entries, name);
    std::string text(bytes.begin(), bytes.end());
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from << " in " << QVTest::U8(name);
    text.replace(at, from.size(), to);
    bytes.assign(text.begin(), text.end());
}

inline void RemoveEntry(Entries& entries, const std::u16string& name)
{
    for (auto it = entries.begin(); it != entries.end(); ++it)
        if (it->first == name) {
            entries.erase(it);
            return;
        }
    ADD_FAILURE() << "no entry " << QVTest::U8(name);
}

// Python's zipfile writes a name that is already there, which libzip refuses to do: the copy
// of source gets name (with the bytes of file) in front of its own entries.
inline void PrependEntryWithPython(const std::filesystem::path& source, const std::filesystem::path& target,
                                   const std::string& name, const std::filesystem::path& file)
{
    const auto result = QVTest::Run(
        "python3 -W ignore -c \"import zipfile,sys; s=zipfile.ZipFile(sys.argv[1]); d=zipfile.ZipFile(sys.argv[2],'w'); "
        "d.writestr(sys.argv[3], open(sys.argv[4],'rb').read()); [d.writestr(i, s.read(i)) for i in s.infolist()]; "
        "d.close()\" " +
        QVTest::Quote(source) + " " + QVTest::Quote(target) + " " + QVTest::Quote(name) + " " + QVTest::Quote(file));
    ASSERT_EQ(result.exitCode, 0) << result.output;
}

inline std::string Base64Sha256(const std::vector<uint8_t>& bytes)
{
    const auto digest = QVCore::Security::Cryptography::CHashAlgorithm::Sha256(bytes.data(), bytes.size());
    return QVCore::CConvert::ToBase64Narrow(digest.data(), digest.size());
}

// After a part's bytes changed from before to their current value, puts the new digest where
// the old one stood in holder (the XML signature or the signature manifest).
inline void ReplaceDigest(Entries& entries, const std::u16string& holder, const std::vector<uint8_t>& before,
                          const std::vector<uint8_t>& after)
{
    ReplaceText(entries, holder, Base64Sha256(before), Base64Sha256(after));
}

// Seals a changed container again as its producer would: the XML signature's digest in the
// signature manifest, and the extended signature over the manifest.
inline void Reseal(Entries& entries, const Entries& original, const QVCore::Security::Cryptography::CPrivateKey& key)
{
    const std::u16string signature = Producer::XmlSignaturePartName();
    auto originalEntries = original;
    const auto& before = Entry(originalEntries, signature);
    const auto after = Entry(entries, signature);
    if (before != after)
        ReplaceDigest(entries, Opc::Names::kSignatureManifestPart, before, after);
    const auto& manifest = Entry(entries, Opc::Names::kSignatureManifestPart);
    Entry(entries, Opc::Names::kExtendedSignaturePart) = QVCore::Security::Cryptography::SignData(
        key, QVCore::Security::Cryptography::SignatureHashAlgorithm::Sha256, manifest.data(), manifest.size());
}

class Fixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        QVTest::WriteFile(dir / "anchors.pem", Pki().AnchorsPem());
        setenv("QV_TRUSTED_ROOTS", (dir / "anchors.pem").c_str(), 1);
    }
    void TearDown() override { unsetenv("QV_TRUSTED_ROOTS"); }

    static std::vector<uint8_t> Pattern(size_t size, uint8_t seed)
    {
        std::vector<uint8_t> bytes(size);
        for (size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<uint8_t>((i * 131 + seed) ^ (i >> 9));
        return bytes;
    }

    static Producer::VersionedContainerSpec StandardSpec(const Producer::SigningIdentity& signer)
    {
        Producer::VersionedContainerSpec recipe;
        recipe.version = QVCore::CVersion(3, 1, 4, 15);
        recipe.created = QVCore::CDateTime(2026, 12, 1, 10, 30, 5, QVCore::DateTimeKind::Utc).AddTicks(1234567);
        recipe.signer = signer;
        recipe.parts = {
            {u"content/readme.txt", QVTest::Bytes("Read me.\n"), u"", true, false, {}},
            {u"content/data.bin", Pattern(70000, 1), u"", false, false, {}},
            {u"content/settings.xml", QVTest::Bytes("<settings a=\"1\"/>"), u"", true, false, {}},
            {u"content/payload.obf", Pattern(50000, 2), u"", true, true, {1, 2, 3, 4, 5, 6, 7, 8}},
            {u"content/noext", QVTest::Bytes("no extension"), u"text/plain", true, false, {}},
        };
        return recipe;
    }

    std::u16string WriteStandard(const std::string& file, const Producer::SigningIdentity& signer)
    {
        Producer::WriteVersionedContainer(dir.U16(file), StandardSpec(signer));
        return dir.U16(file);
    }

    QVTest::TempDir dir;
};

} // namespace OpcTest
