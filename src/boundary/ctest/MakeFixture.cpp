// Writes the files that the C tests of the boundary work on into the folder given as the only
// argument: the facade scenario, plus manifests and configurations that are wrong in one way
// each, working copies of the stale container for the synchronizations, and detached
// signatures of the manifest.
#include "synchronizer/testing/FacadeScenario.h"

#include "core/x509/DetachedSignature.h"

#include <cstdio>
#include <exception>
#include <filesystem>

namespace fs = std::filesystem;

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <fixture-folder>\n", argv[0]);
        return 2;
    }
    try {
        const fs::path root = argv[1];
        fs::remove_all(root);
        fs::create_directories(root);
        const FacadeTest::Scenario s = FacadeTest::WriteScenario(root);

        QVTest::WriteFile(root / "empty.xml",
                          "<manifest schemaVersion=\"1.0\" timestamp=\"2026-12-01T00:00:00Z\"><files/></manifest>");
        QVTest::WriteFile(root / "notxml.xml", "this is { not xml");
        QVTest::WriteFile(root / "nosection.config", "<configuration><qv/></configuration>");
        QVTest::WriteFile(root / "notxml.config", "localFiles=/tmp");
        QVTest::WriteFile(root / "nolog.config", "<configuration><qv><qvManifestSynchronizerConfig><localFiles path=\"" +
                                                     s.local.string() +
                                                     "\"/></qvManifestSynchronizerConfig></qv></configuration>");

        // work1, work4, work5: the stale container with its deltas beside it; work2: without them;
        // work3: without them, the deltas in deltas3.
        for (const char* folder : {"work1", "work2", "work3", "work4", "work5", "deltas3"})
            fs::create_directories(root / folder);
        for (const char* folder : {"work1", "work2", "work3", "work4", "work5"})
            fs::copy_file(s.local / "app.qvc", root / folder / "app.qvc");
        for (const char* folder : {"work1", "work4", "work5", "deltas3"})
            for (const char* delta : {"app_1.1_1.2.dlt", "app_1.2_1.3.dlt"})
                fs::copy_file(s.local / delta, root / folder / delta);
        fs::copy_file(s.local / "orphan.qvc", root / "work3" / "orphan.qvc");
        // The manifest signed by the trusted signer, the same signature beside a changed copy, and
        // the manifest signed by a signer of another root.
        auto manifest = QVTest::ReadFile(s.manifest);
        auto sign = [&](const Producer::SigningIdentity& who) {
            return QVCore::Security::Cryptography::SignDetached(manifest.data(), manifest.size(), who.key,
                                                                who.certificate, who.chain);
        };
        const auto signature = sign(FacadeTest::Pki().signer);
        QVTest::WriteFile(root / "manifest.xml.p7s", signature);
        QVTest::WriteFile(root / "stranger.xml.p7s", sign(FacadeTest::Pki().untrustedSigner));
        manifest[manifest.size() / 2] ^= 0x20;
        QVTest::WriteFile(root / "tampered.xml", manifest);
        std::printf("fixture written to %s (image: %s)\n", root.c_str(), s.hasImage ? "yes" : "no");
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fixture: %s\n", e.what());
        return 1;
    }
}
