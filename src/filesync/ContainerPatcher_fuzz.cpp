// Arbitrary bytes as the change manifest of a delta, applied by the container patcher to a copy
// of a small signed container, with a signed delta container that holds real patches, adds and
// damaged patch data. Invariant: every failure is one of the library's exceptions, the original
// container is never written to, and nothing but the working copy appears in the folder.
#include <qvmanifestsync/PatchDeltaManifestParser.h>
#include <qvmanifestsync/PatchDeltaModel.h>
#include <qvmanifestsync/core/Exception.h>

#include "core/base/String.h"
#include "filesync/VersionedContainerPatcher.h"
#include "opc/VersionedContainer.h"
#include "producer/ContainerWriter.h"
#include "producer/TestPki.h"

#include "QVPatchApply.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> Bytes(const std::string& text)
{
    return {text.begin(), text.end()};
}

std::vector<uint8_t> ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<uint8_t> PatchOf(const std::vector<uint8_t>& from, const std::vector<uint8_t>& to)
{
    void* patch = nullptr;
    uint64_t size = 0;
    if (QVPatchCreate(from.data(), from.size(), to.data(), to.size(), nullptr, &patch, &size) != 0)
        std::abort();
    std::vector<uint8_t> bytes(static_cast<uint8_t*>(patch), static_cast<uint8_t*>(patch) + size);
    QVPatchFree(patch);
    return bytes;
}

Producer::ContainerPart Part(const std::string& name, std::vector<uint8_t> bytes, bool compress, bool opaque)
{
    Producer::ContainerPart part;
    part.name = QVCore::FromUtf8(name);
    part.bytes = std::move(bytes);
    part.compress = compress;
    part.opaque = opaque;
    return part;
}

// The local container (1.0) and a delta container (2.0) whose parts the seeds name:
// files/a.txt, files/b.bin, files/empty, opaque/c.obf; adds/new.txt, adds/new.obf,
// patches/a, patches/c, patches/bad, patches/huge.
struct Fixture {
    fs::path dir;
    fs::path local;
    fs::path delta;
    fs::path working;
    std::vector<uint8_t> localBytes;

    Fixture()
    {
        ::setenv("QV_PATCH_APPLY_LIBRARY", QV_PATCH_ENGINE_PATH, 0);
        dir = fs::temp_directory_path() / ("qv_patcher_fuzz_" + std::to_string(getpid()));
        fs::create_directories(dir);
        const auto pki = Producer::TestPki::Create();
        std::ofstream(dir / "anchors.pem") << pki.AnchorsPem();
        ::setenv("QV_TRUSTED_ROOTS", (dir / "anchors.pem").c_str(), 1);

        std::mt19937 random(5);
        std::vector<uint8_t> noise(4096);
        for (auto& b : noise)
            b = static_cast<uint8_t>(random());
        std::string text;
        for (int i = 0; i < 200; ++i)
            text += "line " + std::to_string(i) + " of a text part that compresses well\n";
        const auto a = Bytes(text);
        const auto c = Bytes("opaque content, stored encoded " + text.substr(0, 900));
        auto a2 = a;
        a2.insert(a2.begin() + 100, noise.begin(), noise.begin() + 300);
        auto c2 = c;
        c2.resize(c2.size() / 2);
        auto huge = PatchOf(a, Bytes("small"));
        for (int i = 0; i < 8; ++i) // new size of the only entry: 2^40
            huge[16 + 8 + i] = i == 5 ? 1 : 0;

        local = dir / "local.vc";
        Producer::VersionedContainerSpec old;
        old.version = QVCore::CVersion(1, 0);
        old.created = QVCore::CDateTime(2026, 12, 1, 10, 30, 5, QVCore::DateTimeKind::Utc);
        old.signer = pki.rootSigner;
        old.parts = {Part("files/a.txt", a, true, false), Part("files/b.bin", noise, false, false),
                     Part("files/empty", {}, true, false), Part("opaque/c.obf", c, true, true)};
        Producer::WriteVersionedContainer(QVCore::FromUtf8(local.string()), old);

        delta = dir / "delta.dlt";
        Producer::VersionedContainerSpec changes = old;
        changes.version = QVCore::CVersion(2, 0);
        changes.parts = {Part("patchDeltaManifest.obf", Bytes("<containerChangeManifest/>"), true, true),
                         Part("adds/new.txt", Bytes("an added part\n"), true, false),
                         Part("adds/new.obf", Bytes("an added opaque part\n"), true, true),
                         Part("patches/a", PatchOf(a, a2), true, false),
                         Part("patches/c", PatchOf(c, c2), true, false),
                         Part("patches/bad", std::vector<uint8_t>(noise.begin(), noise.begin() + 200), false, false),
                         Part("patches/huge", huge, false, false)};
        Producer::WriteVersionedContainer(QVCore::FromUtf8(delta.string()), changes);
        working = dir / "working.vc";
        localBytes = ReadFile(local);
    }

    ~Fixture()
    {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
};

// A fresh working copy for one input. The fuzzing engine's signals may interrupt the copy: it is
// made again then, as that is no finding of the patcher's.
void CopyWorkingFile(const Fixture& fixture)
{
    for (int attempt = 0;; ++attempt) {
        std::error_code error;
        fs::copy_file(fixture.local, fixture.working, fs::copy_options::overwrite_existing, error);
        if (!error)
            return;
        if (error != std::errc::interrupted || attempt == 1000)
            std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const Fixture fixture;
    std::shared_ptr<fileSynchronization::CPatchDeltaManifestParser> manifest;
    try {
        manifest = std::make_shared<fileSynchronization::CPatchDeltaManifestParser>(
            std::vector<uint8_t>(data, data + size));
    } catch (const QVCore::CException&) {
        return 0;
    }
    CopyWorkingFile(fixture);
    fileSynchronization::CPatchDeltaModel model(u"core");
    model.FromVersion = QVCore::CVersion(1, 0);
    model.ToVersion = QVCore::CVersion(2, 0);
    model.PatchDataFilePath = QVCore::FromUtf8(fixture.delta.string());
    model.PatchDeltaManifest = manifest;
    try {
        fileSynchronization::CVersionedContainerPatcher patcher(QVCore::FromUtf8(fixture.working.string()));
        patcher.ApplyPatchDeltaModel(model);
        patcher.Close();
        // What a patcher wrote is still a zip archive that the container reader can judge.
        Opc::CVersionedContainer result(QVCore::FromUtf8(fixture.working.string()), nullptr, true);
    } catch (const QVCore::CException&) {
    }
    if (ReadFile(fixture.local) != fixture.localBytes)
        std::abort();
    for (const auto& entry : fs::directory_iterator(fixture.dir)) {
        const auto name = entry.path().filename().string();
        if (name != "anchors.pem" && name != "local.vc" && name != "delta.dlt" && name != "working.vc")
            std::abort();
    }
    return 0;
}
