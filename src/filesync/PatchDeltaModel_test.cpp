/*
 * Writes signed delta containers, hands their paths to CPatchDeltaModel::FinalizePatchDataDownload
 * and checks the state the model is left in. DeltaParts supplies the contents and WriteDelta packs
 * and signs them, so the refused containers start from the same parts as the accepted one and
 * differ in one respect each. Success must leave a parsed change manifest in the model, while a
 * refusal must leave the previously parsed one in place.
 */
#include <qvmanifestsync/PatchDeltaManifestParser.h>
#include <qvmanifestsync/PatchDeltaModel.h>

#include "filesync/FileSyncTestFixture.h"

#include "opc/ContainerException.h"

#include <gtest/gtest.h>

#include <typeinfo>

using fileSynchronization::CPatchDeltaManifestParser;
using fileSynchronization::CPatchDeltaModel;
using QVCore::CVersion;
using QVTest::U8;
using namespace FileSyncTest;

namespace {

// Holds exactly one entry of each kind, so the test can check every list by its size and first
// element. The patch and add entries name content parts that DeltaParts has to supply under the
// same names.
constexpr const char* kChangeManifest = R"(<?xml version="1.0" encoding="utf-8"?>
<containerChangeManifest fromVersion="1.0" toVersion="1.1">
  <deltas><delta packagePartName="content/data.bin" patchContentPartName="patches/data.pat" compressionOption="Compressed"/></deltas>
  <adds><add newPartName="content/new.txt" newContentPartName="adds/new.txt" compressionOption="NotCompressed"/></adds>
  <deletes><delete packagePartName="content/old.txt"/></deletes>
  <renames><rename fromPartName="content/a.txt" toPartName="content/b.txt" compressionOption="Compressed"/></renames>
</containerChangeManifest>)";

// A delta container as the producer makes one: the encoded change manifest and the parts it names.
std::vector<Producer::ContainerPart> DeltaParts(const std::string& changeManifest)
{
    // The change manifest must stay first: the case without a manifest removes it by erasing the
    // first element.
    return {
        {u"patchDeltaManifest.obf", QVTest::Bytes(changeManifest), u"", true, true, {8, 7, 6, 5, 4, 3, 2, 1}},
        {u"patches/data.pat", QVTest::Bytes("QVPATCH1 stand-in"), u"", false, false, {}},
        {u"adds/new.txt", QVTest::Bytes("new part\n"), u"", true, false, {}},
    };
}

class FinalizeDownload : public Fixture {
protected:
    std::u16string WriteDelta(const std::string& file, const Producer::SigningIdentity& signer,
                              std::vector<Producer::ContainerPart> parts)
    {
        // The container's version 1.1 equals the toVersion of kChangeManifest. The parts are taken
        // by value, so callers can reuse their own list afterwards.
        WriteContainer(dir.U16(file), CVersion(1, 1), signer, std::move(parts));
        return dir.U16(file);
    }
};

TEST_F(FinalizeDownload, ParsesTheChangeManifestOfASignedDeltaContainer)
{
    const auto path = WriteDelta("c_1.0_1.1.dlt", Pki().rootSigner, DeltaParts(kChangeManifest));
    CPatchDeltaModel model(u"core");
    model.FromVersion = CVersion(1, 0);
    model.ToVersion = CVersion(1, 1);
    model.FinalizePatchDataDownload(path);

    EXPECT_EQ(model.PatchDataFilePath, path);
    // Fatal, because the next line dereferences the pointer. The size checks below are fatal for
    // the same reason, as each guards an access to element 0.
    ASSERT_NE(model.PatchDeltaManifest, nullptr);
    const auto& m = *model.PatchDeltaManifest;
    EXPECT_EQ(m.GetFromVersion(), CVersion(1, 0));
    EXPECT_EQ(m.GetToVersion(), CVersion(1, 1));
    ASSERT_EQ(m.GetPatchDeltaDescriptors().size(), 1u);
    EXPECT_EQ(m.GetPatchDeltaDescriptors()[0]->GetPatchContentPartName(), u"patches/data.pat");
    ASSERT_EQ(m.GetNewPartDescriptors().size(), 1u);
    EXPECT_EQ(m.GetNewPartDescriptors()[0]->GetNewPartName(), u"content/new.txt");
    EXPECT_EQ(m.GetNewPartDescriptors()[0]->GetCompressionOption(), fileSynchronization::CompressionOption::NotCompressed);
    ASSERT_EQ(m.GetDeletePartDescriptors().size(), 1u);
    EXPECT_EQ(m.GetDeletePartDescriptors()[0]->GetPackagePartName(), u"content/old.txt");
    ASSERT_EQ(m.GetRenamePartDescriptors().size(), 1u);
    EXPECT_EQ(m.GetRenamePartDescriptors()[0]->GetToPartName(), u"content/b.txt");

    // Copies share the parsed manifest; a second announcement replaces it in that model only.
    const CPatchDeltaModel copy = model;
    EXPECT_EQ(copy.PatchDeltaManifest, model.PatchDeltaManifest);
    model.FinalizePatchDataDownload(path);
    // The same file is parsed again into a new object, so the pointers differ even though the
    // contents are equal. The copy still holds the first object and can read it.
    EXPECT_NE(copy.PatchDeltaManifest, model.PatchDeltaManifest);
    EXPECT_EQ(copy.PatchDeltaManifest->GetToVersion(), CVersion(1, 1));
}

TEST_F(FinalizeDownload, RefusesTamperedUntrustedAndIncompleteDeltasAndKeepsTheEarlierManifest)
{
    const auto good = WriteDelta("good.dlt", Pki().rootSigner, DeltaParts(kChangeManifest));
    // ReplaceEntry alters a container in place, so each altered case needs a file of its own and
    // good.dlt stays intact for the final check.
    const auto tampered = WriteDelta("tampered.dlt", Pki().rootSigner, DeltaParts(kChangeManifest));
    // Flips a single bit in the middle byte of the stored entry and leaves its length unchanged.
    ReplaceEntry(tampered, u"patchDeltaManifest.obf", [](std::vector<uint8_t>& b) { b[b.size() / 2] ^= 0x40; });
    const auto tamperedContent = WriteDelta("content.dlt", Pki().rootSigner, DeltaParts(kChangeManifest));
    // Parsing the change manifest does not need the bytes of this part, so a refusal here shows
    // that content parts are verified as well, before any patch is applied.
    ReplaceEntry(tamperedContent, u"adds/new.txt", [](std::vector<uint8_t>& b) { b.push_back('x'); });
    const auto untrusted = WriteDelta("untrusted.dlt", Pki().untrustedSigner, DeltaParts(kChangeManifest));
    const auto expired = WriteDelta("expired.dlt", Pki().expiredSigner, DeltaParts(kChangeManifest));
    auto noManifestParts = DeltaParts(kChangeManifest);
    noManifestParts.erase(noManifestParts.begin());
    const auto noManifest = WriteDelta("nomanifest.dlt", Pki().rootSigner, noManifestParts);
    // Properly signed but lacking toVersion, so the signature checks pass and the failure has to
    // come from parsing.
    const auto badManifest =
        WriteDelta("badmanifest.dlt", Pki().rootSigner, DeltaParts("<containerChangeManifest fromVersion=\"1.0\"/>"));
    QVTest::WriteFile(dir / "notzip.dlt", std::string("not a container"));

    const struct {
        const char* name;
        std::u16string path;
        // A type_info object lives until the program ends, so keeping a reference to it in the
        // table is valid.
        const std::type_info& kind;
        std::string message; // empty: the kind is enough
    } cases[] = {
        {"change manifest bytes changed", tampered, typeid(Opc::CContainerException), ""},
        {"a content part changed", tamperedContent, typeid(Opc::CContainerException), ""},
        {"signer of no trust anchor", untrusted, typeid(QVCore::CInvalidOperationException),
         "Signing certificate validation failed in '" + U8(untrusted) + "'."},
        {"expired signer", expired, typeid(QVCore::CInvalidOperationException),
         "Signing certificate validation failed in '" + U8(expired) + "'."},
        {"no change manifest", noManifest, typeid(QVCore::CArgumentException),
         "Unable to find 'patchDeltaManifest.obf' part in the container"},
        {"change manifest without toVersion", badManifest, typeid(QVXml::CXmlException),
         "Attribute 'toVersion' not found"},
        {"not a zip", dir.U16("notzip.dlt"), typeid(QVCore::CInvalidOperationException), ""},
        {"missing file", dir.U16("missing.dlt"), typeid(QVWin32::CWin32Exception), ""},
    };
    // The versions are left unset here and the good delta is still accepted, so finalizing does
    // not require them to be filled in first.
    CPatchDeltaModel model(u"core");
    model.FinalizePatchDataDownload(good);
    // Taken before the failing cases so that each can be compared with this very object, not
    // merely with an equal one.
    const auto earlier = model.PatchDeltaManifest;
    ASSERT_NE(earlier, nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            model.FinalizePatchDataDownload(c.path);
            ADD_FAILURE() << "accepted";
        } catch (const QVCore::CException& e) {
            // typeid on the caught reference gives the dynamic type, so the match is exact and a
            // class derived from the expected one would fail.
            EXPECT_EQ(typeid(e), c.kind) << e.what();
            if (!c.message.empty()) {
                EXPECT_EQ(U8(e.GetMessage()), c.message);
            }
        }
        // The path is updated even when the file is refused, but the manifest is not. After a
        // failure the two can therefore belong to different files, and a non-null manifest does
        // not prove that the latest call succeeded.
        EXPECT_EQ(model.PatchDataFilePath, c.path);
        EXPECT_EQ(model.PatchDeltaManifest, earlier);
    }

    // Without trust anchors no signer chains, so not even a good delta opens.
    unsetenv("QV_TRUSTED_ROOTS");
    // The same file was accepted at the start of the test, so the environment variable must still
    // take effect on later calls and not only on the first. This check stands last because the
    // cases above need the anchors.
    EXPECT_THROW(model.FinalizePatchDataDownload(good), QVCore::CInvalidOperationException);
    EXPECT_EQ(model.PatchDeltaManifest, earlier);
}

} // namespace
