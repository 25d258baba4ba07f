// A complete set-up for the synchronizer's faces, written into one folder by the tests (and by
// the C tests' fixture program): a trust anchor file, a download manifest, a configuration file,
// and local files of each kind with the delta files of a chain. Test code only.
//
//   key       local file (local/)   type                local        manifest  deltas
//   app       app.qvc               VersionedContainer  1.1          1.3       1.1->1.2->1.3 (files beside it)
//   orphan    orphan.qvc            VersionedContainer  1.0          1.3       the same chain: none starts at 1.0
//   pkg       pkg.qvp               SignedPackage       2.0          2.0       none
//   data      data.dat              CompressedXml       3.0          3.1       none
//   missing   (absent)              VersionedContainer  -            1.3       the app chain
//   image     image.exe             Binary              1.0.0.0      1.0       none (only with the PE tool chain)
//   bad       bad.qvc               VersionedContainer  1.1          1.3       the app chain (signer of no anchor)
//   broken    broken.qvc            VersionedContainer  1.1 tampered 1.3       the app chain (a part digest fails)
#pragma once

#include "encoded/Encoding.h"
#include "producer/ContainerWriter.h"
#include "producer/DeltaWriter.h"
#include "producer/PackageWriter.h"
#include "producer/TestPki.h"
#include "testsupport/PeImages.h"
#include "testsupport/TestSupport.h"

#include "core/io/Stream.h"
#include "core/zip/ZipArchive.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace FacadeTest {

inline const Producer::TestPki& Pki()
{
    static const Producer::TestPki pki = Producer::TestPki::Create();
    return pki;
}

inline QVCore::CDateTime Created() { return QVCore::CDateTime(2026, 12, 1, 10, 30, 5, QVCore::DateTimeKind::Utc); }

struct Scenario {
    std::filesystem::path root;
    std::filesystem::path local;     // root/local
    std::filesystem::path manifest;  // root/manifest.xml
    std::filesystem::path config;    // root/config.xml (localFiles = local, log = root/sync.log)
    std::filesystem::path anchors;   // root/anchors.pem
    std::filesystem::path log;       // root/sync.log
    bool hasImage = false;
    // Sizes of the two delta files as written (the manifest lists them).
    int64_t delta12Size = 0;
    int64_t delta23Size = 0;
};

inline std::vector<Producer::ContainerPart> AppParts(int minor)
{
    std::vector<Producer::ContainerPart> parts;
    std::string data = "application data, version 1." + std::to_string(minor) + "\n";
    for (int i = 0; i < 200; ++i)
        data += "line " + std::to_string(i * minor) + " of the data part\n";
    parts.push_back({u"content/data.bin", QVTest::Bytes(data), u"", true, false, {}});
    if (minor < 3)
        parts.push_back({u"content/readme.txt", QVTest::Bytes("Read me.\n"), u"", true, false, {}});
    else
        parts.push_back({u"content/notes.txt", QVTest::Bytes("New in 1.3.\n"), u"", true, false, {}});
    return parts;
}

inline void WriteApp(const std::filesystem::path& path, int minor)
{
    Producer::VersionedContainerSpec recipe;
    recipe.version = QVCore::CVersion(1, minor);
    recipe.created = Created();
    recipe.signer = Pki().rootSigner;
    recipe.parts = AppParts(minor);
    Producer::WriteVersionedContainer(QVTest::U16(path.string()), recipe);
}

inline std::vector<uint8_t> Encoded(const std::vector<uint8_t>& content, const QVCore::CVersion& version)
{
    auto encoded = std::make_shared<QVCore::IO::CMemoryStream>();
    auto stream = crypto::CompressAndEncode(encoded, version, {});
    stream->Write(content.data(), content.size());
    stream->Close();
    return encoded->GetBuffer();
}

inline std::string FileElement(const std::string& key, const std::string& name, const std::string& type,
                               const std::string& version, int64_t size, const std::string& deltas)
{
    return "<file key=\"" + key + "\" name=\"" + name + "\" type=\"" + type + "\" version=\"" + version +
           "\" dateTime=\"2026-12-01T00:00:00Z\" size=\"" + std::to_string(size) +
           "\" downloadUri=\"https://cdn.example.com/full/" + name + "\">" +
           (deltas.empty() ? "" : "<deltas>" + deltas + "</deltas>") + "</file>";
}

inline std::string AppChain(const Scenario& s)
{
    return "<delta fromVersion=\"1.1\" toVersion=\"1.2\" size=\"" + std::to_string(s.delta12Size) +
           "\" downloadUri=\"https://cdn.example.com/d/app_1.1_1.2.dlt?sig=1\"/>"
           "<delta fromVersion=\"1.2\" toVersion=\"1.3\" size=\"" +
           std::to_string(s.delta23Size) + "\" downloadUri=\"https://cdn.example.com/d/app_1.2_1.3.dlt\"/>";
}

// Writes everything into root (which must exist). QV_TRUSTED_ROOTS is pointed at the anchors,
// since the delta writer proves each delta the way the library opens it.
inline Scenario WriteScenario(const std::filesystem::path& root, bool withImage = true)
{
    namespace fs = std::filesystem;
    Scenario s;
    s.root = root;
    s.local = root / "local";
    s.manifest = root / "manifest.xml";
    s.config = root / "config.xml";
    s.anchors = root / "anchors.pem";
    s.log = root / "sync.log";
    fs::create_directories(s.local);
    QVTest::WriteFile(s.anchors, Pki().AnchorsPem());
    setenv("QV_TRUSTED_ROOTS", s.anchors.c_str(), 1);

    const fs::path versions = root / "versions";
    fs::create_directories(versions);
    for (int minor = 1; minor <= 3; ++minor)
        WriteApp(versions / ("app_1." + std::to_string(minor) + ".qvc"), minor);
    auto delta = [&](int from, const std::string& file) {
        Producer::DeltaSpec recipe;
        recipe.oldContainerPath = QVTest::U16((versions / ("app_1." + std::to_string(from) + ".qvc")).string());
        recipe.newContainerPath = QVTest::U16((versions / ("app_1." + std::to_string(from + 1) + ".qvc")).string());
        recipe.signer = Pki().rootSigner;
        recipe.created = Created();
        return Producer::WriteDeltaContainer(QVTest::U16((s.local / file).string()), recipe).size;
    };
    s.delta12Size = delta(1, "app_1.1_1.2.dlt");
    s.delta23Size = delta(2, "app_1.2_1.3.dlt");
    fs::copy_file(versions / "app_1.1.qvc", s.local / "app.qvc");

    {
        Producer::VersionedContainerSpec recipe;
        recipe.version = QVCore::CVersion(1, 0);
        recipe.created = Created();
        recipe.signer = Pki().rootSigner;
        recipe.parts = AppParts(1);
        Producer::WriteVersionedContainer(QVTest::U16((s.local / "orphan.qvc").string()), recipe);
    }
    // A container whose signer chains to no anchor: its signature check fails.
    {
        Producer::VersionedContainerSpec recipe;
        recipe.version = QVCore::CVersion(1, 1);
        recipe.created = Created();
        recipe.signer = Pki().untrustedSigner;
        recipe.parts = AppParts(1);
        Producer::WriteVersionedContainer(QVTest::U16((s.local / "bad.qvc").string()), recipe);
    }
    // A part changed after signing: the container cannot even be opened for its version.
    fs::copy_file(versions / "app_1.1.qvc", s.local / "broken.qvc");
    {
        QVCore::IO::Compression::CZipArchive zip(QVTest::U16((s.local / "broken.qvc").string()),
                                                 QVCore::IO::Compression::ZipArchiveMode::Update);
        zip.DeleteEntry(u"content/readme.txt");
        zip.AddEntry(u"content/readme.txt", QVTest::Bytes("Tampered.\n"), true);
        zip.Close();
    }
    {
        Producer::SignedPackageSpec recipe;
        recipe.version = QVCore::CVersion(2, 0);
        recipe.createdOn = Created();
        recipe.signer = Pki().rootSigner;
        recipe.entries = {{u"payload/app.bin", QVTest::Bytes("application bytes"), u"application/octet-stream", true}};
        Producer::WriteSignedPackage(QVTest::U16((s.local / "pkg.qvp").string()), recipe);
    }
    QVTest::WriteFile(s.local / "data.dat", Encoded(QVTest::Bytes("<data>rows</data>"), QVCore::CVersion(3, 0)));

    std::string files = FileElement("app", "app.qvc", "VersionedContainer", "1.3", 4096, AppChain(s)) +
                        FileElement("orphan", "orphan.qvc", "VersionedContainer", "1.3", 4097, AppChain(s)) +
                        FileElement("pkg", "pkg.qvp", "SignedPackage", "2.0", 512, "") +
                        FileElement("data", "data.dat", "CompressedXml", "3.1", 77, "") +
                        FileElement("missing", "missing.qvc", "VersionedContainer", "1.3", 4098, AppChain(s)) +
                        FileElement("bad", "bad.qvc", "VersionedContainer", "1.3", 4099, AppChain(s)) +
                        FileElement("broken", "broken.qvc", "VersionedContainer", "1.3", 4100, AppChain(s));
    if (withImage && QVTest::HavePeToolchain()) {
        const fs::path image = QVTest::BuildPeImage(versions, "image", {QVTest::PeArch::X64, QVTest::PeKind::Exe,
                                                                         std::array{1, 0, 0, 0}, 0});
        if (!image.empty()) {
            fs::copy_file(image, s.local / "image.exe");
            files += FileElement("image", "image.exe", "Binary", "1.0", 2048, "");
            s.hasImage = true;
        }
    }
    QVTest::WriteFile(s.manifest, "<manifest schemaVersion=\"1.0\" timestamp=\"2026-12-01T00:00:00Z\"><files>" + files +
                                      "</files></manifest>");
    QVTest::WriteFile(s.config, "<configuration><qv><qvManifestSynchronizerConfig><localFiles path=\"" +
                                    s.local.string() + "\"/><traceLog logFilePath=\"" + s.log.string() +
                                    "\" verbosity=\"All\" maxFileCount=\"2\"/></qvManifestSynchronizerConfig></qv>"
                                    "</configuration>");
    return s;
}

} // namespace FacadeTest
