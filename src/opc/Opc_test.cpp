/*
 * Exercises signed containers from writing to reopening: what an opening accepts, what it refuses
 * and with which exact message, and what edits leave behind. Most tests write a standard container
 * with the fixture, read its zip entries into memory, change them, write them back and open the
 * result, so that damage reaches the digest checks and not just the zip layer. Where a signed
 * value itself has to change, the digests are updated from the inside out and the container is
 * sealed again before it is written. Low-level helpers build sparse zip files by hand for sizes
 * and offsets that would be too costly to write out. Expected messages are compared in full, so a
 * reworded error needs a matching change here.
 */
#include "opc/OpcTestFixture.h"

#include "core/base/String.h"
#include "opc/OpcNames.h"
#include "opc/VersionedContainer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <stdexcept>

using namespace OpcTest;
using QVCore::CVersion;
namespace Names = Opc::Names;

namespace {

// Takes the certificate alone and so goes through the one-argument constructor of
// CertificateAcceptance. Unlike an empty acceptance it still makes the opening prove the
// signature; only the question of whom to trust is answered with yes.
bool AcceptAll(const QVCore::Security::Cryptography::CX509Certificate&)
{
    return true;
}

// Opens comes first and is the default in Outcome, so an empty Outcome stands for success. The
// other two tell apart the exception types that callers may handle differently.
enum class Kind { Opens, Container, InvalidOperation };

struct Outcome {
    Kind kind = Kind::Opens;
    std::u16string message;
    QVCore::HRESULT code = 0;
};

// Opens read-only and turns the two expected exception types into a value that a table can hold.
// An exception of another type is not caught and fails the calling test. The container is gone
// when this returns, so a test that needs its contents opens it again.
Outcome Open(const std::u16string& path, Opc::CertificateAcceptance accept)
{
    try {
        Opc::CVersionedContainer container(path, std::move(accept), true);
        return {};
    } catch (const Opc::CContainerException& e) {
        return {Kind::Container, e.GetMessage(), e.GetErrorCode()};
    } catch (const QVCore::CInvalidOperationException& e) {
        return {Kind::InvalidOperation, e.GetMessage(), e.GetErrorCode()};
    }
}

const char* KindName(Kind kind)
{
    switch (kind) {
    case Kind::Opens: return "opens";
    case Kind::Container: return "CContainerException";
    case Kind::InvalidOperation: return "CInvalidOperationException";
    }
    // Reached only by a value outside the enumerators; it gives the function a result on every
    // path.
    return "?";
}

} // namespace

class OpcContainer : public Fixture {};

TEST_F(OpcContainer, WrittenContainerOpensAndServesEveryPart)
{
    const auto recipe = StandardSpec(Pki().rootSigner);
    const auto path = dir.U16("c.qvc");
    Producer::WriteVersionedContainer(path, recipe);

    // The three acceptances lead through different checks: chain building, a signature check with
    // an open-minded callback, and nullptr, which becomes an empty acceptance and skips the
    // signature check. An undamaged container has to serve the same data through each.
    const std::vector<std::pair<const char*, Opc::CertificateAcceptance>> acceptances = {
        {"chain", Opc::CanBuildCertificateChain}, {"accept all", AcceptAll}, {"no callback", nullptr}};
    for (const auto& [what, accept] : acceptances) {
        Opc::CVersionedContainer container(path, accept, true);
        EXPECT_EQ(container.GetContainerVersion(), CVersion(3, 1, 4, 15)) << what;
        // The recipe adds 1,234,567 ticks to a whole second, so a date stored with fewer digits
        // would not compare equal.
        EXPECT_EQ(container.GetContainerDate(), recipe.created) << what;
        for (const auto& part : recipe.parts) {
            EXPECT_EQ(container.GetPartBytes(part.name, true), part.bytes) << what << " " << QVTest::U8(part.name);
            // A leading '/' and another letter case address the same part.
            EXPECT_EQ(container.GetPartBytes(u"/" + QVCore::CString::ToUpper(part.name), false), part.bytes);
            EXPECT_TRUE(container.IsSignedPart(part.name));
        }
    }

    // COpc serves a part as it is stored, while CVersionedContainer decodes opaque parts on the
    // way out. Opening the same file as the base class shows the encoded form that the loop above
    // could not see.
    Opc::COpc plain(path, Opc::CanBuildCertificateChain, true);
    const auto stored = plain.GetPartBytes(u"content/payload.obf", true);
    // Stops the test here if the part is too short, because the next line forms an iterator eight
    // bytes in.
    ASSERT_GE(stored.size(), 8u);
    EXPECT_EQ(std::string(stored.begin(), stored.begin() + 8), "QVBHDR01");
    // Index 3 is content/payload.obf in the order that StandardSpec lists its parts; inserting a
    // part before it there shifts this index.
    EXPECT_EQ(Opc::DecodeOpaque(stored), recipe.parts[3].bytes);
    struct TypeCase {
        std::u16string part;
        std::u16string type;
    };
    for (const TypeCase& c : std::vector<TypeCase>{
             {u"content/payload.obf", Names::kOpaqueContentType},
             {u"content/settings.xml", u"application/xml"},
             {u"_rels/.rels", Names::kRelationshipsContentType},
             {u"content/noext", u""},          // its Override is written "/content/noext"
             {u"/content/noext", u"text/plain"}, // and matches only so
             {u"/docProps/core.xml", Names::kCorePropertiesContentType},
             {u"content/unknown.zzz", u""},
         })
        EXPECT_EQ(plain.GetContentType(c.part), c.type) << QVTest::U8(c.part);

    // A plain EXPECT_THROW would prove the type alone. Here and in the tests below, the catch
    // block also compares what the exception carries, and ADD_FAILURE covers the case that nothing
    // is thrown.
    try {
        plain.GetPartBytes(u"content/absent.txt", false);
        ADD_FAILURE() << "an absent part was served";
    } catch (const QVCore::CArgumentException& e) {
        EXPECT_EQ(e.GetParamName(), u"partPath");
        EXPECT_EQ(e.GetMessage(), u"Unable to find 'content/absent.txt' part in the container");
    }

    // A second zip implementation reads the file as a cross-check. It is optional: without the
    // tool the rest of the test still counts.
    if (QVTest::HaveTool("unzip")) {
        const auto test = QVTest::Run("unzip -t " + QVTest::Quote(dir / "c.qvc"));
        EXPECT_EQ(test.exitCode, 0) << test.output;
    }
}

TEST_F(OpcContainer, XmlSignatureVerifiesWithAStandardVerifier)
{
    if (!QVTest::HaveTool("xmlsec1"))
        GTEST_SKIP() << "xmlsec1 not installed";
    // Pki().signer reaches the root through the intermediate, so chain.pem hands that certificate
    // to the verifier as untrusted and anchors.pem alone gives the trust.
    for (const auto* signer : {&Pki().rootSigner, &Pki().signer}) {
        const auto path = WriteStandard("x.qvc", *signer);
        const auto entries = ReadEntries(path);
        // Entry returns a reference that can be written through, so it needs an Entries object
        // that is not const.
        auto signature = entries;
        QVTest::WriteFile(dir / "signature.xml", Entry(signature, Producer::XmlSignaturePartName()));
        QVTest::WriteFile(dir / "chain.pem", Pki().intermediate.certificate.ToPem());
        // The manifest's references name parts of the package, which the tool does not have as
        // files, so it is told to ignore them and to follow references inside the document alone.
        // Declaring Id on Object as an ID attribute lets such a reference find the object.
        const std::string command = "xmlsec1 --verify --ignore-manifests --enabled-reference-uris same-doc "
                                    "--id-attr:Id Object --trusted-pem " +
                                    QVTest::Quote(dir / "anchors.pem") + " --untrusted-pem " +
                                    QVTest::Quote(dir / "chain.pem") + " " + QVTest::Quote(dir / "signature.xml");
        const auto verified = QVTest::Run(command);
        EXPECT_EQ(verified.exitCode, 0) << verified.output;

        // The verifier is not a rubber stamp: a changed manifest digest breaks the object digest.
        auto text = std::string(Entry(signature, Producer::XmlSignaturePartName()).begin(),
                                Entry(signature, Producer::XmlSignaturePartName()).end());
        // The search for the digest starts at the manifest. The first DigestValue of the whole
        // text could belong to a reference outside it, and the test would then change something
        // else than it claims.
        const size_t at = text.find("<DigestValue>", text.find("<Manifest>"));
        ASSERT_NE(at, std::string::npos);
        // 13 is the length of "<DigestValue>", so this is the first character of the digest.
        // Swapping A and B, or putting A for another character, changes the value for certain and
        // leaves text of the same length that is still Base64.
        text[at + 13] = text[at + 13] == 'A' ? 'B' : 'A';
        QVTest::WriteFile(dir / "signature.xml", text);
        const auto refused = QVTest::Run(command);
        EXPECT_NE(refused.exitCode, 0) << refused.output;
    }
}

TEST_F(OpcContainer, EditsAreCommittedAndReopenAsMade)
{
    const auto path = WriteStandard("e.qvc", Pki().rootSigner);
    // Entries that only look like relationships are content that nobody signed.
    int made = 0;
    // None of the three names belongs to an existing part: the first is not in a _rels folder, the
    // second would describe a part "payload" and the third "bin/missing.dll". Each goes into a
    // fresh copy so that one refusal cannot hide another.
    for (const char16_t* name : {u"payload.rels", u"_rels/payload.rels", u"bin/_rels/missing.dll.rels"}) {
        const auto copy = WriteStandard("r" + std::to_string(++made) + ".qvc", Pki().rootSigner);
        {
            // The inner scope ends the archive's life, which writes the new entry, before the
            // container is opened on the same path.
            QVCore::IO::Compression::CZipArchive zip(copy, QVCore::IO::Compression::ZipArchiveMode::Update);
            zip.AddEntry(name, QVTest::Bytes("<Relationships/>"), true);
        }
        try {
            Opc::COpc refused(copy, Opc::CanBuildCertificateChain, true);
            ADD_FAILURE() << "an unsigned entry " << QVCore::ToUtf8(name) << " passed as a relationships part";
        } catch (const Opc::CContainerException& e) {
            EXPECT_EQ(e.GetMessage(), u"Part '" + std::u16string(name) + u"' of '" + copy +
                                          u"' is not covered by the container's signature.");
        }
    }
    {
        // The relationships of a part that exists are structure, as the package's are.
        const auto copy = WriteStandard("rels-of-a-part.qvc", Pki().rootSigner);
        {
            QVCore::IO::Compression::CZipArchive zip(copy, QVCore::IO::Compression::ZipArchiveMode::Update);
            zip.AddEntry(u"content/_rels/noext.rels", QVTest::Bytes("<Relationships/>"), true);
        }
        EXPECT_NO_THROW(Opc::COpc(copy, Opc::CanBuildCertificateChain, true));
    }
    {
        // An entry that the signature does not cover.
        QVCore::IO::Compression::CZipArchive zip(path, QVCore::IO::Compression::ZipArchiveMode::Update);
        // This entry stays in the file on purpose. The edits further down read it as an unsigned
        // part and then delete it.
        zip.AddEntry(u"extra/unsigned.txt", QVTest::Bytes("unsigned"), true);
    }
    try {
        Opc::COpc refused(path, Opc::CanBuildCertificateChain, true);
        ADD_FAILURE() << "a container with an unsigned part passed its signature check";
    } catch (const Opc::CContainerException& e) {
        EXPECT_EQ(e.GetMessage(), u"Part 'extra/unsigned.txt' of '" + path + u"' is not covered by the container's signature.");
    }
    // Edits are made as the patcher makes them, before a delta's signature covers the new parts:
    // without a signer check here, which would refuse the unsigned parts.
    const auto secret = Pattern(3000, 9);
    {
        Opc::CVersionedContainer container(path, nullptr, false);
        // Without a callback the added entry is in the part table but has no digest. It is served
        // even when verification is asked for, so IsSignedPart is the way to tell that nothing was
        // compared.
        EXPECT_FALSE(container.IsSignedPart(u"extra/unsigned.txt"));
        EXPECT_EQ(container.GetPartBytes(u"extra/unsigned.txt", true), QVTest::Bytes("unsigned"));

        // The backslash counts as a slash: the part added here is found again as "/new/added.txt"
        // by the rename below.
        container.AddPart(u"new\\added.txt", QVTest::Bytes("added"), true);
        // This overload takes a version and eight bytes and stores the part encoded. GetPartBytes
        // has to give the plain bytes back both before the edits are written and after a
        // reopening.
        container.AddPart(u"new/secret.obf", secret, true, CVersion(3, 1, 4, 16), {8, 7, 6, 5, 4, 3, 2, 1});
        // Compression is turned off for the new entry although the part was added with it. The end
        // of the test looks at the zip entry to see that the rename's choice won.
        container.RenamePart(u"/new/added.txt", u"new/renamed.txt", false);
        container.DeletePart(u"EXTRA/UNSIGNED.TXT");
        EXPECT_EQ(container.GetPartBytes(u"new/renamed.txt", true), QVTest::Bytes("added"));
        // The opening never checked this part. It counts as signed because the edit recorded a
        // digest for its bytes, and that digest moved along with the new name.
        EXPECT_TRUE(container.IsSignedPart(u"new/renamed.txt"));
        EXPECT_EQ(container.GetPartBytes(u"new/secret.obf", true), secret);

        struct Refusal {
            const char* what;
            std::function<void()> edit;
            std::u16string message;
        };
        // Names are compared after unescaping and without regard to letter case, so
        // "content/readme%2Etxt" meets "content/readme.txt". The messages quote the name as the
        // caller passed it. The delete fails because new/added.txt was renamed above, which makes
        // this table depend on the edits before it.
        const std::vector<Refusal> refusals = {
            {"add under another letter case", [&] { container.AddPart(u"CONTENT/README.TXT", {1}, true); },
             u"partName = 'CONTENT/README.TXT' already exists in container"},
            {"add a name that unescapes to a part", [&] { container.AddPart(u"content/readme%2Etxt", {1}, true); },
             u"partName = 'content/readme%2Etxt' already exists in container"},
            {"delete an absent part", [&] { container.DeletePart(u"new/added.txt"); },
             u"Failed to find partName = 'new/added.txt' in m_partNameToInfoMap"},
            {"rename onto a part", [&] { container.RenamePart(u"new/renamed.txt", u"content/readme.txt", true); },
             u"partName = 'content/readme.txt' already exists in container"},
        };
        for (const auto& r : refusals) {
            try {
                r.edit();
                ADD_FAILURE() << r.what << " was allowed";
            } catch (const QVCore::CInvalidOperationException& e) {
                EXPECT_EQ(e.GetMessage(), r.message) << r.what;
            }
        }
        // The refused rename kept its source.
        EXPECT_EQ(container.GetPartBytes(u"new/renamed.txt", true), QVTest::Bytes("added"));
        // Kept out of the table because a missing source raises another exception type, with the
        // container's path in its text.
        try {
            container.RenamePart(u"new/absent", u"new/other", true);
            ADD_FAILURE() << "renamed an absent part";
        } catch (const Opc::CContainerException& e) {
            EXPECT_EQ(e.GetMessage(), u"Failed to find fromPartName = 'new/absent' in m_partNameToInfoMap of '" + path + u"'");
        }
        struct Empty {
            std::function<void()> call;
            const char16_t* param;
        };
        // Each call must name the parameter at fault. With both names empty, RenamePart reports
        // fromPartName, so the source is examined first.
        for (const auto& c : std::vector<Empty>{
                 {[&] { container.GetPartBytes(u"", true); }, u"partName"},
                 {[&] { container.AddPart(u"", {}, true); }, u"partName"},
                 {[&] { container.AddPart(u"", {}, true, CVersion(1, 0), {}); }, u"partName"},
                 {[&] { container.DeletePart(u""); }, u"partName"},
                 {[&] { container.RenamePart(u"", u"", true); }, u"fromPartName"},
                 {[&] { container.RenamePart(u"a", u"", true); }, u"toPartName"},
                 {[&] { container.GetContentType(u""); }, u"partName"},
             }) {
            try {
                c.call();
                ADD_FAILURE() << "an empty name was taken for " << QVTest::U8(c.param);
            } catch (const QVCore::CArgumentException& e) {
                EXPECT_EQ(e.GetParamName(), c.param);
            }
        }
    }
    // Reopened: exactly the edit, and the signed parts as they were.
    Opc::CVersionedContainer reopened(path, nullptr, true);
    // The edits were written when the scope above ended. The reopening again does without a signer
    // check, as no signature covers the new parts.
    const auto names = reopened.GetPartNames();
    auto has = [&](const std::u16string& n) { return std::find(names.begin(), names.end(), n) != names.end(); };
    EXPECT_TRUE(has(u"new/renamed.txt"));
    EXPECT_TRUE(has(u"new/secret.obf"));
    EXPECT_FALSE(has(u"new/added.txt"));
    EXPECT_FALSE(has(u"extra/unsigned.txt"));
    EXPECT_EQ(reopened.GetPartBytes(u"new/renamed.txt", true), QVTest::Bytes("added"));
    EXPECT_EQ(reopened.GetPartBytes(u"new/secret.obf", true), secret);
    // Stored encoded, as the opaque content type asks.
    EXPECT_EQ(Opc::DecodeOpaque(reopened.COpc::GetPartBytes(u"new/secret.obf", true)), secret);
    EXPECT_EQ(reopened.GetPartBytes(u"content/readme.txt", true), QVTest::Bytes("Read me.\n"));
    QVCore::IO::Compression::CZipArchive zip(path, 0);
    // Looks at the archive itself, since the container gives the same bytes whether or not the
    // entry is compressed.
    EXPECT_FALSE(zip.GetEntry(u"new/renamed.txt")->IsCompressed());
}

TEST_F(OpcContainer, TamperedContainersAreRefused)
{
    const auto good = WriteStandard("good.qvc", Pki().rootSigner);
    // Read once and never changed: the cases work on copies, so no case sees the damage of
    // another.
    const auto goodEntries = ReadEntries(good);
    const std::u16string sig = Producer::XmlSignaturePartName();
    const std::u16string bad = dir.U16("bad.qvc");
    QVTest::WriteFile(dir / "shadow", std::string("unsigned"));

    struct Case {
        const char* what;
        std::function<void()> make; // writes bad.qvc
        Opc::CertificateAcceptance accept;
        Kind kind;
        std::u16string message;
        QVCore::HRESULT code = 0;
    };
    // Returns a function to be run later, when the table is walked. The change is captured by
    // value because the parameter is gone by then, while goodEntries and bad live as long as the
    // table does.
    auto edit = [&](std::function<void(Entries&)> change) {
        return [&, change] {
            auto entries = goodEntries;
            change(entries);
            // Writing the entries anew gives each one a CRC that fits its changed bytes. The zip
            // layer therefore has nothing to object to, and a refusal must come from the digests
            // or the signature.
            WriteEntries(bad, entries);
        };
    };
    // Puts an unsigned entry in front of the signed ones, under a name that equals a signed name
    // exactly, in another letter case or after unescaping. A lookup that took the first match
    // would serve the unsigned bytes, so the clash itself has to be refused.
    auto prepend = [&](const std::string& name) {
        return [&, name] { PrependEntryWithPython(dir / "good.qvc", dir / "bad.qvc", name, dir / "shadow"); };
    };
    auto hashMismatch = [&](const std::u16string& part) {
        return u"Computed hash does not match precomputed hash for container part named '" + part + u"' in '" + bad + u"'.";
    };
    const auto chain = Opc::CanBuildCertificateChain;
    // The rows follow the chain of proof. The XML signature holds the digests of content parts and
    // core properties, the signature manifest holds those of the XML signature and the package
    // relationships, and the extended signature covers the manifest's bytes. Damage is reported at
    // the link where it first shows, which is why a change in the manifest gives a signature
    // failure and not a digest mismatch. Rows without a callback show which of these links are
    // then left unchecked.
    const std::vector<Case> cases = {
        {"a byte of a signed part", edit([](Entries& e) { Entry(e, u"content/data.bin")[100] ^= 1; }), chain,
         Kind::Container, hashMismatch(u"content/data.bin")},
        {"a byte of a signed part, no callback", edit([](Entries& e) { Entry(e, u"content/readme.txt")[0] ^= 1; }),
         nullptr, Kind::Container, hashMismatch(u"content/readme.txt")},
        {"the package relationships", edit([](Entries& e) { ReplaceText(e, u"_rels/.rels", "rId1", "rIdX"); }), chain,
         Kind::Container, hashMismatch(u"_rels/.rels")},
        // Without a callback nothing proves the relationships parts: the opening does not look.
        {"the package relationships, no callback",
         edit([](Entries& e) { ReplaceText(e, u"_rels/.rels", "rId1", "rIdX"); }), nullptr, Kind::Opens, u""},
        {"the content types", edit([](Entries& e) { ReplaceText(e, u"[Content_Types].xml", "text/plain", "text/plaim"); }),
         chain, Kind::Container, hashMismatch(u"[Content_Types].xml")},
        {"the XML signature", edit([&](Entries& e) { ReplaceText(e, sig, "idSignatureTime", "idSignatureTimX"); }), chain,
         Kind::Container,
         u"Failed computed/precomputed hash match for package part '" + sig + u"' in '" + bad + u"'."},
        {"whitespace in the signature manifest",
         edit([](Entries& e) { ReplaceText(e, Names::kSignatureManifestPart, "</signatureManifest>", " </signatureManifest>"); }),
         chain, Kind::InvalidOperation, u"Container is not properly signed"},
        {"the extended signature", edit([](Entries& e) { Entry(e, Names::kExtendedSignaturePart)[10] ^= 0x40; }), chain,
         Kind::InvalidOperation, u"Container is not properly signed"},
        {"a signed part removed", edit([](Entries& e) { RemoveEntry(e, u"content/settings.xml"); }), chain,
         Kind::Container, u"Signed part 'content/settings.xml' is missing from '" + bad + u"'."},
        {"the core properties removed", edit([](Entries& e) { RemoveEntry(e, u"docProps/core.xml"); }), nullptr,
         Kind::Container, u"Signed part 'docProps/core.xml' is missing from '" + bad + u"'."},
        {"an unsigned entry shadowing the core properties", prepend("DOCPROPS/CORE.XML"), chain, Kind::Container,
         u"Part name 'DOCPROPS/CORE.XML' occurs more than once in '" + bad + u"' (as 'DOCPROPS/CORE.XML' and 'docProps/core.xml')."},
        // The same trick on an opaque part, as a delta's change manifest is one.
        {"an unsigned entry shadowing an opaque part", prepend("CONTENT/PAYLOAD.OBF"), chain, Kind::Container,
         u"Part name 'CONTENT/PAYLOAD.OBF' occurs more than once in '" + bad + u"' (as 'CONTENT/PAYLOAD.OBF' and 'content/payload.obf')."},
        {"a signed name held twice", prepend("content/readme.txt"), AcceptAll, Kind::Container,
         u"Part name 'content/readme.txt' occurs more than once in '" + bad + u"' (as 'content/readme.txt' and 'content/readme.txt')."},
        {"an escaped name that unescapes to a signed one", prepend("content/readme%2Etxt"), nullptr, Kind::Container,
         u"Part name 'content/readme.txt' occurs more than once in '" + bad + u"' (as 'content/readme%2Etxt' and 'content/readme.txt')."},
        {"no origin relationship",
         edit([](Entries& e) {
             // The edit breaks the digest of _rels/.rels as well, yet the missing relationship is
             // what gets reported. This pins the order: the origin is looked up before that digest
             // is compared.
             ReplaceText(e, u"_rels/.rels", "digital-signature/origin", "digital-signature/elsewhere");
         }),
         chain, Kind::Container,
         u"Unexpected number '0' of relationships '" + std::u16string(Names::kSignatureOriginRelationship) + u"' in '" +
             bad + u"'"},
        {"no signature manifest", edit([](Entries& e) { RemoveEntry(e, Names::kSignatureManifestPart); }), chain,
         Kind::Container,
         u"Unable extract '" + std::u16string(Names::kSignatureManifestPart) + u"' part-content from the zip archive.", 2},
        {"no extended signature", edit([](Entries& e) { RemoveEntry(e, Names::kExtendedSignaturePart); }), chain,
         Kind::InvalidOperation, u"Did not find the signature part in the container"},
        {"a callback that refuses", [&] { WriteEntries(bad, goodEntries); },
         [](const auto&) { return false; }, Kind::InvalidOperation,
         u"Signing certificate validation failed in '" + bad + u"'."},
        {"a signer that chains to no anchor", [&] { WriteStandard("bad.qvc", Pki().untrustedSigner); }, chain,
         Kind::InvalidOperation, u"Signing certificate validation failed in '" + bad + u"'."},
        {"an expired signer", [&] { WriteStandard("bad.qvc", Pki().expiredSigner); }, chain, Kind::InvalidOperation,
         u"Signing certificate validation failed in '" + bad + u"'."},
        {"not a zip archive", [&] { QVTest::WriteFile(dir / "bad.qvc", std::string("PK no archive")); }, chain,
         Kind::InvalidOperation, u""},
    };
    for (const Case& c : cases) {
        // Without this, a case that failed to write its file would be judged on the file of the
        // case before it.
        std::filesystem::remove(dir / "bad.qvc");
        c.make();
        const Outcome outcome = Open(bad, c.accept);
        // One side is made a std::string so that the texts are compared; two char pointers would
        // be compared by address. The names also make a failure readable.
        EXPECT_EQ(KindName(outcome.kind), std::string(KindName(c.kind))) << c.what << ": " << QVTest::U8(outcome.message);
        // An empty message means that the text is not compared. The case that is not a zip archive
        // uses this and settles for the exception type.
        if (!c.message.empty()) {
            EXPECT_EQ(outcome.message, c.message) << c.what;
        }
        // The code is compared for container exceptions alone. It is 2 where an entry could not be
        // found in the archive and 0 where the container's own checks failed.
        if (c.kind == Kind::Container) {
            EXPECT_EQ(outcome.code, c.code) << c.what;
        }
    }
}

TEST_F(OpcContainer, AcceptanceIsAskedOnceAboutTheSigningCertificate)
{
    const auto path = WriteStandard("a.qvc", Pki().signer);
    // Both answers go through the same counting callback, so the test shows that a refusal is
    // final and is not followed by a second question.
    for (bool answer : {true, false}) {
        int calls = 0;
        std::u16string subject;
        const Outcome outcome = Open(path, [&](const QVCore::Security::Cryptography::CX509Certificate& cert) {
            ++calls;
            subject = cert.GetSubject();
            return answer;
        });
        EXPECT_EQ(calls, 1);
        // The comma inside the organisation's name is escaped with a backslash, which keeps it
        // apart from the commas between attributes.
        EXPECT_EQ(subject, u"CN=Norvane Signer,O=Norvane\\, Inc.,C=US");
        EXPECT_EQ(outcome.kind, answer ? Kind::Opens : Kind::InvalidOperation);
    }
    // The signer under the intermediate chains through the intermediate that the signature
    // carries, and is asked about with it.
    EXPECT_EQ(Open(path, Opc::CanBuildCertificateChain).kind, Kind::Opens);
    // A callback with two parameters receives the list that the one-argument form never sees. The
    // count of 1 is the intermediate; the signing certificate is passed separately and not
    // repeated in the list.
    size_t intermediates = 0;
    Open(path, [&](const QVCore::Security::Cryptography::CX509Certificate&, const Opc::CertificateList& list) {
        intermediates = list.size();
        return true;
    });
    EXPECT_EQ(intermediates, 1u);
}

namespace {

// The CRC-32 of count zero bytes, without a buffer of that size.
uint32_t ZeroCrc(uint64_t count)
{
    // One block of 1 MiB is hashed once and its CRC is reused for each full piece. For 4.5 GiB
    // that means 4,608 combinations in place of hashing the whole length.
    const std::vector<uint8_t> zeros(1 << 20, 0);
    const uLong block = crc32(0L, zeros.data(), static_cast<uInt>(zeros.size()));
    // The CRC of no bytes is the neutral start, so a count of 0 returns 0 without entering the
    // loop.
    uLong whole = crc32(0L, Z_NULL, 0);
    for (uint64_t done = 0; done < count;) {
        const uint64_t piece = std::min<uint64_t>(zeros.size(), count - done);
        const uLong crc = piece == zeros.size() ? block : crc32(0L, zeros.data(), static_cast<uInt>(piece));
        // Joining two CRCs needs the length of the second piece, which may be short at the end:
        // 128 MiB plus one byte takes 128 full blocks and then a piece of length 1.
        whole = crc32_combine(whole, crc, static_cast<z_off_t>(piece));
        done += piece;
    }
    return static_cast<uint32_t>(whole);
}

// Writes the low bytes of value in little-endian order over bytes that must already exist, as the
// string is not grown. For example 0x04034b50 in four bytes becomes 50 4b 03 04, which begins with
// the letters PK. Higher bytes that do not fit the field are dropped.
void Put(std::string& b, size_t at, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        b[at + static_cast<size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// A small zip file's bytes and its end record: the counts at 8 and 10, the directory's size at 12
// and offset at 16 (little-endian, as every field below).
struct ZipBytes {
    std::string all;
    size_t end = 0;
    uint64_t count = 0, directorySize = 0, directoryAt = 0;

    explicit ZipBytes(const std::filesystem::path& path)
    {
        const auto bytes = QVTest::ReadFile(path);
        all.assign(bytes.begin(), bytes.end());
        // Searches from the back because the end record closes the file, while the same four bytes
        // could also occur by chance in the data of an entry.
        end = all.rfind(std::string("PK\x05\x06", 4));
        if (end == std::string::npos)
            throw std::runtime_error("no end record in " + path.string());
        // Get reads from all, so these three lines must follow the assignment above. The fields
        // are taken in their plain widths, which suits the small containers that the tests write.
        count = Get(end + 10, 2);
        directorySize = Get(end + 12, 4);
        directoryAt = Get(end + 16, 4);
    }
    // The counterpart of Put: starts at the highest byte and shifts, so 21 00 gives 0x21. The cast
    // to uint8_t comes first because a char of 0x80 or more may be negative and would set the
    // upper bits of the result.
    uint64_t Get(size_t at, int n) const
    {
        uint64_t v = 0;
        for (int i = n - 1; i >= 0; --i)
            v = (v << 8) | static_cast<uint8_t>(all[at + static_cast<size_t>(i)]);
        return v;
    }
};

// A stored entry's local header (30 bytes: signature, version needed, flags, method 0, time, date,
// CRC, both sizes, the lengths of name and extra; then those) and central record (46: signature,
// versions, the same fields from 8, the local header's offset at 42), sizes and offset as written
// (all ones where a zip64 extra field holds them).
std::string LocalHeader(const std::string& name, uint32_t crc, uint32_t size, const std::string& extra, int version)
{
    // Starting from zeros sets the fields that are not written below, among them the flags and
    // method 0, which means the data is stored as it is.
    std::string h(30, '\0');
    Put(h, 0, 0x04034b50, 4);
    Put(h, 4, version, 2);
    // In the layout of a zip date this is day 1 of month 1; a zero would stand for day 0 of month
    // 0.
    Put(h, 12, 0x21, 2);
    Put(h, 14, crc, 4);
    // A stored entry has the same compressed and uncompressed size, so one value fills both
    // fields.
    Put(h, 18, size, 4);
    Put(h, 22, size, 4);
    Put(h, 26, name.size(), 2);
    Put(h, 28, extra.size(), 2);
    return h + name + extra;
}

std::string CentralHeader(const std::string& name, uint32_t crc, uint32_t size, uint32_t offset,
                          const std::string& extra, int version)
{
    std::string h(46, '\0');
    Put(h, 0, 0x02014b50, 4);
    Put(h, 4, version, 2);
    // The central record has two version fields, the one that made the entry and the one needed to
    // read it. The second pushes the shared fields two bytes further than in the local header.
    Put(h, 6, version, 2);
    Put(h, 14, 0x21, 2);
    Put(h, 16, crc, 4);
    Put(h, 20, size, 4);
    Put(h, 24, size, 4);
    Put(h, 28, name.size(), 2);
    Put(h, 30, extra.size(), 2);
    // The offset is counted from the start of the file to the entry's local header and not to its
    // data.
    Put(h, 42, offset, 4);
    return h + name + extra;
}

// A zip64 extended information field (id 1) with the given 64-bit values.
std::string Zip64Extra(const std::vector<uint64_t>& values)
{
    std::string extra(4 + 8 * values.size(), '\0');
    Put(extra, 0, 1, 2);
    // The length leaves out the four bytes of id and length. Two sizes give a length of 16 and a
    // field of 20 bytes, one offset gives 8 and 12.
    Put(extra, 2, 8 * values.size(), 2);
    for (size_t i = 0; i < values.size(); ++i)
        Put(extra, 4 + 8 * i, values[i], 8);
    return extra;
}

// Writes at an absolute position. When that lies beyond the end of the file, the gap becomes a
// hole that reads as zeros, which is how the big entries get their data. A short write counts as a
// failure and is not continued.
void WriteAt(int fd, uint64_t at, const std::string& data)
{
    ASSERT_EQ(::pwrite(fd, data.data(), data.size(), static_cast<off_t>(at)), static_cast<ssize_t>(data.size()));
}

// Stored entries of zeros after the entries of a zip file, their data left as holes so that the
// file takes next to nothing on disk, and the central directory and end record rewritten after
// them: for parts whose size alone matters.
void AppendSparseStoredEntries(const std::filesystem::path& path, const std::vector<std::pair<std::string, uint64_t>>& entries)
{
    // The whole file must be in memory before the next step, because opening it with O_TRUNC
    // empties the very file that was read.
    const ZipBytes zip(path);
    std::string directory = zip.all.substr(zip.directoryAt, zip.directorySize);
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    WriteAt(fd, 0, zip.all.substr(0, zip.directoryAt));
    // The new entries begin where the old central directory stood, so the entries before it keep
    // their offsets and their directory records can be copied unchanged.
    uint64_t at = zip.directoryAt;
    for (const auto& [name, size] : entries) {
        const uint32_t crc = ZeroCrc(size);
        WriteAt(fd, at, LocalHeader(name, crc, static_cast<uint32_t>(size), "", 20));
        // Records the position before it is advanced, since the directory has to point at the
        // header just written. Sizes and offset must fit 32 bits here: this function writes no
        // zip64 fields.
        directory += CentralHeader(name, crc, static_cast<uint32_t>(size), static_cast<uint32_t>(at), "", 20);
        // Skips the data without writing it. For "big/above-128MiB", whose name has 16 characters,
        // the next header lies 30 + 16 + 134,217,729 bytes further on.
        at += 30 + name.size() + size;
    }
    // Copies the 22 bytes of the old end record and replaces the counts, size and offset; its
    // remaining fields still apply.
    std::string record = zip.all.substr(zip.end, 22);
    Put(record, 8, zip.count + entries.size(), 2);
    Put(record, 10, zip.count + entries.size(), 2);
    Put(record, 12, directory.size(), 4);
    Put(record, 16, at, 4);
    WriteAt(fd, at, directory + record);
    ::close(fd);
}

// The same zip file after a stored entry of 4.5 GiB of zeros (a hole again), so that the central
// directory gives the big entry's sizes and every other entry's offset in zip64 form only (the
// local header of the big entry too for its sizes), through a zip64 end record (56 bytes: counts
// at 24 and 32, the directory's size at 40 and offset at 48) and its locator (20: the record's
// offset at 8) before the plain end record.
void PrependHugeStoredEntry(const std::filesystem::path& from, const std::filesystem::path& to)
{
    constexpr uint64_t kSize = 0x120000000; // 4.5 GiB
    const std::string bigName = "big/zeros.bin";
    const ZipBytes zip(from);
    const uint32_t crc = ZeroCrc(kSize);
    // The order is fixed by the format: uncompressed size first, then compressed size. They are
    // equal because the entry is stored.
    const std::string sizes = Zip64Extra({kSize, kSize});
    // The value 0xFFFFFFFF in the size fields sends a reader to the extra field. Version 45 is the
    // one that a reader needs for zip64.
    const std::string local = LocalHeader(bigName, crc, 0xFFFFFFFF, sizes, 45);
    // The distance by which everything from the small file moves: 30 bytes of header, 13 of name,
    // 20 of extra field and the data, together 4,831,838,271.
    const uint64_t shift = local.size() + kSize;
    // The big entry starts the file, so its offset 0 fits the ordinary field and its extra field
    // needs the sizes alone.
    std::string directory = CentralHeader(bigName, crc, 0xFFFFFFFF, 0, sizes, 45);
    // Central records vary in length, so each one has to be measured by its name, extra and
    // comment lengths to find the next.
    for (size_t at = zip.directoryAt; at < zip.directoryAt + zip.directorySize;) {
        const size_t name = zip.Get(at + 28, 2), extra = zip.Get(at + 30, 2), comment = zip.Get(at + 32, 2);
        std::string header = zip.all.substr(at, 46 + name + extra);
        // The extra field holds just the offset, because a reader takes from it only the values
        // whose ordinary fields are all ones. The sizes of these entries stay in their 32-bit
        // fields.
        const std::string offset = Zip64Extra({zip.Get(at + 42, 4) + shift});
        Put(header, 6, 45, 2);
        // Grows by the 12 bytes of the added field. A stale length would make a reader take the
        // start of that field for the comment or the next record.
        Put(header, 30, extra + offset.size(), 2);
        Put(header, 42, 0xFFFFFFFF, 4);
        // The addition goes between the existing extra data and the comment, the order in which a
        // central record lays them out.
        directory += header + offset + zip.all.substr(at + 46 + name + extra, comment);
        // Advances by the lengths of the old record. The additions exist in the new directory only
        // and must not be counted here.
        at += 46 + name + extra + comment;
    }
    const uint64_t directoryAt = zip.directoryAt + shift;
    std::string record(56, '\0');
    Put(record, 0, 0x06064b50, 4);
    // The record's stated size leaves out its first 12 bytes, the signature and this field itself:
    // 56 - 12 = 44.
    Put(record, 4, 44, 8);
    Put(record, 12, 45, 2);
    Put(record, 14, 45, 2);
    Put(record, 24, zip.count + 1, 8);
    Put(record, 32, zip.count + 1, 8);
    Put(record, 40, directory.size(), 8);
    Put(record, 48, directoryAt, 8);
    std::string locator(20, '\0');
    Put(locator, 0, 0x07064b50, 4);
    // The zip64 record is written directly after the directory, so the directory's end is the
    // record's offset.
    Put(locator, 8, directoryAt + directory.size(), 8);
    Put(locator, 16, 1, 4);
    std::string plain = zip.all.substr(zip.end, 22);
    Put(plain, 8, zip.count + 1, 2);
    Put(plain, 10, zip.count + 1, 2);
    Put(plain, 12, directory.size(), 4);
    // The offset no longer fits 32 bits, and all ones here send a reader through the locator to
    // the zip64 record. Counts and directory size are still small enough to stand in the plain
    // record.
    Put(plain, 16, 0xFFFFFFFF, 4);
    const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    WriteAt(fd, 0, local);
    // The old entries, local headers included, are copied as they are, since a local header does
    // not hold its own offset. The range between the big entry's header and this point is never
    // written and stays a hole.
    WriteAt(fd, shift, zip.all.substr(0, zip.directoryAt));
    WriteAt(fd, directoryAt, directory + record + locator + plain);
    ::close(fd);
}

} // namespace

// Parts are read whole up to 2 GiB: a part above the old limit of 128 MiB reads, and one byte
// over 2 GiB is refused by its declared size before anything of it is read (the file is sparse).
TEST_F(OpcContainer, PartsAreLimitedTo2GiB)
{
    const auto path = WriteStandard("big.qvc", Pki().rootSigner);
    // The sizes sit on both sides of the limit: 134,217,729 bytes is far below it, while
    // 2,147,483,649 is one byte more than kMaxPartSize.
    AppendSparseStoredEntries(dir / "big.qvc", {{"big/above-128MiB", 0x8000001}, {"big/over", 0x80000001}});
    // The big parts are not signed: opened without a signer check, which would refuse them.
    Opc::COpc container(path, nullptr, true);
    const auto above = container.GetPartBytes(u"big/above-128MiB", true);
    EXPECT_EQ(above.size(), 0x8000001u);
    // Counting zeros over the full length shows that the data arrived whole, which the size of the
    // buffer alone does not prove.
    EXPECT_EQ(std::count(above.begin(), above.end(), 0), 0x8000001);
    try {
        // Verification is off here, so the limit cannot depend on whether the digest is going to
        // be compared.
        container.GetPartBytes(u"big/over", false);
        ADD_FAILURE() << "a part over the limit was read";
    } catch (const Opc::CContainerException& e) {
        EXPECT_EQ(e.GetErrorCode(), 223);
        const std::u16string base =
            u"Parts larger than 2048 MB are currently not supported. Extracted size of 'big/over' = '2147483649'.";
        EXPECT_EQ(e.GetMessage(), base);
        // GetMessage gives the bare text; GetErrorMessage joins the code to it.
        EXPECT_EQ(e.GetErrorMessage(), base + u": Zip error: 223.");
        // The exception records where it was thrown. Renaming the function or moving it to another
        // file therefore breaks these two expectations.
        EXPECT_EQ(e.GetFunction(), u"Opc::COpc::impl::GetPartBufferFromArchive");
        EXPECT_EQ(e.GetSourceFile(), u"src/opc/Opc.cpp");
    }
}

// A container whose entries lie past 4 GiB, after an entry of 4.5 GiB (zip64 sizes and offsets, a
// zip64 end record) opens as it does in a small file: each signed part is read and hashed where
// it lies, and the huge entry is refused by its size before anything of it is read. The big entry
// is not signed, so the signer is not asked (the file is sparse).
TEST_F(OpcContainer, EntriesPast4GiBAreReadThroughZip64Offsets)
{
    const auto small = WriteStandard("small.qvc", Pki().rootSigner);
    PrependHugeStoredEntry(dir / "small.qvc", dir / "far.qvc");
    ASSERT_GT(std::filesystem::file_size(dir / "far.qvc"), 0x120000000u);
    Opc::COpc near(small, nullptr, true);
    Opc::COpc far(dir.U16("far.qvc"), nullptr, true);
    // Equal counts show that the opening hashed the distant parts. Had it failed to connect them
    // with their digests, it could still open and serve them, but as unsigned parts.
    EXPECT_EQ(far.GetCheckedParts().size(), near.GetCheckedParts().size());
    // Walks the names of the small container, because the far one also lists the huge entry, which
    // cannot be read.
    for (const auto& name : near.GetPartNames())
        EXPECT_EQ(far.GetPartBytes(name, true), near.GetPartBytes(name, true)) << QVTest::U8(name);
    try {
        far.GetPartBytes(u"big/zeros.bin", false);
        ADD_FAILURE() << "a part over the limit was read";
    } catch (const Opc::CContainerException& e) {
        EXPECT_EQ(e.GetMessage(), u"Parts larger than 2048 MB are currently not supported. Extracted size of "
                                  u"'big/zeros.bin' = '4831838208'.");
    }
    // A byte of a part changed where it lies far out is caught by the opening's digest check.
    const auto pattern = Pattern(70000, 1);
    const auto bytes = QVTest::ReadFile(dir / "small.qvc");
    // content/data.bin is stored without compression, so its pattern stands in the file byte for
    // byte. The first 64 bytes are enough to find it.
    const auto at = std::search(bytes.begin(), bytes.end(), pattern.begin(), pattern.begin() + 64);
    ASSERT_NE(at, bytes.end());
    // Where the small file's bytes start in the big one: after the local header and its data.
    constexpr uint64_t kShift = 30 + 13 + 20 + 0x120000000u;
    // Opened without O_TRUNC, so that a single byte can be replaced in place while the rest of the
    // file stays.
    const int fd = ::open((dir / "far.qvc").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const char flipped = static_cast<char>(at[100] ^ 1);
    const off_t where = static_cast<off_t>(kShift + static_cast<uint64_t>(at - bytes.begin()) + 100);
    ASSERT_EQ(::pwrite(fd, &flipped, 1, where), 1);
    ::close(fd);
    // The entry still declares the CRC of the old bytes, so the zip reader may object before the
    // digests are compared. The test accepts either failure and names just the common base class.
    EXPECT_THROW(Opc::COpc(dir.U16("far.qvc"), nullptr, true), QVCore::CException);
}

TEST(ContainerException, ComposesItsText)
{
    struct Case {
        QVCore::HRESULT code;
        const char16_t* message;
        const char16_t* text;
    };
    // A code of 0 leaves the message alone. Another code adds "Zip error: N.", with a colon in
    // between only if there is a message to separate it from.
    for (const Case& c : std::vector<Case>{{0, u"Plain failure", u"Plain failure"},
                                           {2, u"Unable extract 'a' part-content from the zip archive.",
                                            u"Unable extract 'a' part-content from the zip archive.: Zip error: 2."},
                                           {223, u"", u"Zip error: 223."},
                                           {0, u"", u""}}) {
        const Opc::CContainerException e(c.code, c.message, QV_THROW_SITE);
        EXPECT_EQ(e.GetErrorMessage(), c.text);
        EXPECT_EQ(e.GetErrorMessage(), c.text); // composed once, then kept
        // Clone hands over an object that the caller has to delete. Its text must still include
        // the code, although it is reached through the base class.
        std::unique_ptr<QVCore::CException> clone(e.Clone());
        EXPECT_EQ(clone->GetErrorMessage(), c.text);
        // The throw site stores the name of the enclosing function. The test framework builds that
        // name around the test's own, so the expectation searches for a part of it.
        EXPECT_NE(std::u16string(e.GetFunction()).find(u"ComposesItsText"), std::u16string::npos);
    }
}

TEST(PartNames, UnescapeTable)
{
    struct Case {
        const char16_t* in;
        std::optional<std::u16string> out;
    };
    // Escapes are turned into bytes first and the bytes are then read as UTF-8: C3 A9 together
    // give one letter, while C3 alone is refused. Hex digits may have either case. A cut-off
    // escape, a digit that is not hex and an escaped null are errors and are not copied through.
    // "%2e%2E" becomes ".." without further treatment.
    for (const Case& c : std::vector<Case>{
             {u"plain/name.xml", u"plain/name.xml"},
             {u"a%20b", u"a b"},
             {u"%2e%2E", u".."},
             {u"caf%C3%A9", u"caf\u00e9"},
             {u"100%", std::nullopt},
             {u"bad%2", std::nullopt},
             {u"bad%zz", std::nullopt},
             {u"nul%00", std::nullopt},
             {u"broken%C3", std::nullopt},
         }) {
        if (c.out) {
            EXPECT_EQ(Opc::UnescapePartName(c.in), *c.out) << QVTest::U8(c.in);
        } else {
            try {
                Opc::UnescapePartName(c.in);
                ADD_FAILURE() << QVTest::U8(c.in) << " unescaped";
            } catch (const QVCore::CInvalidOperationException& e) {
                // The message quotes the name in its escaped form, as it was passed in.
                EXPECT_EQ(e.GetMessage(), u"Unable to unescape URI '" + std::u16string(c.in) + u"'");
            }
        }
    }
}

TEST_F(OpcContainer, HostileArchivesFailClearly)
{
    const auto corpus = QVTest::SourceDir() / "src/opc/corpus/VersionedContainer_fuzz";
    struct Case {
        const char* file;
        Kind kind;
        std::u16string message;
        QVCore::HRESULT code;
    };
    const std::u16string origin = Names::kSignatureOriginRelationship;
    // The three files fail at successive steps: the relationships part is too large to read, it is
    // absent, or it is read and names no signature origin. AcceptAll matters here, since an
    // opening without a callback does not look at the relationships.
    for (const Case& c : std::vector<Case>{
             // 200 MiB of zeros in 200 KB: refused by its declared size, before any of it is read.
             {"bomb.zip", Kind::Container,
              u"Part '_rels/.rels' of '" + QVTest::U16((corpus / "bomb.zip").string()) +
                  u"' is larger than the 8388608 bytes that a signature or relationships part may take (209715200 bytes).",
              0},
             {"many.zip", Kind::Container, u"Unable extract '_rels/.rels' part-content from the zip archive.", 2},
             {"dotdot.zip", Kind::Container,
              u"Unexpected number '0' of relationships '" + origin + u"' in '" + QVTest::U16((corpus / "dotdot.zip").string()) + u"'",
              0},
         }) {
        const auto path = QVTest::U16((corpus / c.file).string());
        const auto before = std::filesystem::last_write_time(corpus / c.file);
        const Outcome outcome = Open(path, AcceptAll);
        EXPECT_EQ(KindName(outcome.kind), std::string(KindName(c.kind))) << c.file;
        EXPECT_EQ(outcome.message, c.message) << c.file;
        EXPECT_EQ(outcome.code, c.code) << c.file;
        // The archives belong to the source tree. An unchanged write time shows that a failed
        // read-only opening does not rewrite its input.
        EXPECT_EQ(std::filesystem::last_write_time(corpus / c.file), before) << c.file;
    }
}

TEST_F(OpcContainer, ResealedChangesDecideWhatTheOpeningReads)
{
    const auto good = WriteStandard("good.qvc", Pki().rootSigner);
    const auto original = ReadEntries(good);
    const std::u16string sig = Producer::XmlSignaturePartName();
    const std::u16string bad = dir.U16("bad.qvc");
    const std::u16string core = Names::kCorePropertiesPart;
    // New core properties, their digest in the XML signature, then the seal.
    auto withCore = [&](const std::string& xml) {
        return [&, xml](Entries& e) {
            // This has to be a copy: the next line overwrites the entry, and the old digest can be
            // found in the XML signature only from the old bytes.
            const auto before = Entry(e, core);
            Entry(e, core).assign(xml.begin(), xml.end());
            ReplaceDigest(e, sig, before, Entry(e, core));
        };
    };
    const std::string open = "<cp:coreProperties xmlns:cp=\"urn:cp\" xmlns:dcterms=\"urn:dc\">";
    struct Case {
        const char* what;
        std::function<void(Entries&)> change;
        Kind kind;
        std::u16string message;
        // Set for the cases that open, to compare the version as well; left empty where the
        // opening must fail.
        std::optional<CVersion> version;
    };
    // These changes carry valid digests and a valid seal, so the opening gets as far as
    // interpreting the contents. That is where most rows fail, for instance at an element where
    // the text of a version should stand. An empty created element is followed by its neighbour x,
    // which is then the unexpected node.
    const std::vector<Case> cases = {
        {"the last version wins", withCore(open + "<cp:version>1.2</cp:version><cp:version>5.6.7.8</cp:version></cp:coreProperties>"),
         Kind::Opens, u"", CVersion(5, 6, 7, 8)},
        {"a version without text", withCore(open + "<cp:version><b/></cp:version></cp:coreProperties>"),
         Kind::InvalidOperation, u"Unexpected nodeType '1' in version node named 'version'", std::nullopt},
        {"a created without text", withCore(open + "<dcterms:created/><x/></cp:coreProperties>"),
         Kind::InvalidOperation, u"Unexpected nodeType '1' in version node named 'created' or 'modified'", std::nullopt},
        {"a version that does not parse", withCore(open + "<cp:version>1.x</cp:version></cp:coreProperties>"),
         Kind::InvalidOperation, u"Badly formed OPC container version number.", std::nullopt},
        {"another root", withCore("<properties/>"), Kind::InvalidOperation,
         u"Unexpected root element 'properties' in version info part", std::nullopt},
        {"no core-properties relationship",
         [](Entries& e) {
             const auto before = Entry(e, u"_rels/.rels");
             ReplaceText(e, u"_rels/.rels", "metadata/core-properties", "metadata/elsewhere");
             // The digest of the package relationships stands in the signature manifest and not in
             // the XML signature, so this is the place to replace it. Sealing afterwards signs the
             // changed manifest.
             ReplaceDigest(e, Names::kSignatureManifestPart, before, Entry(e, u"_rels/.rels"));
         },
         Kind::Opens, u"", CVersion()},
        {"no relationships part for the origin",
         [](Entries& e) { RemoveEntry(e, u"package/services/digital-signature/_rels/origin.psdor.rels"); },
         Kind::Container,
         u"Unexpected number '0' of relationships '" + std::u16string(Names::kSignatureRelationship) + u"' in '" + bad + u"'",
         std::nullopt},
        {"an unknown first digest method",
         [&](Entries& e) {
             ReplaceText(e, sig, "<DigestMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\"/>",
                         "<DigestMethod Algorithm=\"urn:unknown\"/>");
         },
         Kind::Container, u"Unsupported digest generator algorithm 'urn:unknown'.", std::nullopt},
        {"a signature manifest without the XML signature",
         [&](Entries& e) {
             auto& m = Entry(e, Names::kSignatureManifestPart);
             std::string text(m.begin(), m.end());
             const size_t at = text.find("<reference uri=\"/" + QVTest::U8(sig) + "\"");
             ASSERT_NE(at, std::string::npos);
             // Removes the whole empty element: the search finds the start of "/>", and adding 2
             // takes these two characters along. The XML signature itself is unchanged, so Reseal
             // skips the digest that no longer has a place and just signs the manifest again.
             text.erase(at, text.find("/>", at) + 2 - at);
             m.assign(text.begin(), text.end());
         },
         Kind::Container,
         u"Missing hash information in '" + std::u16string(Names::kSignatureManifestPart) + u"' for '" + sig + u"' in '" +
             bad + u"'",
         std::nullopt},
    };
    for (const Case& c : cases) {
        auto entries = original;
        c.change(entries);
        // Must follow the change and precede the writing. It brings the XML signature's digest in
        // the manifest up to date and then signs the manifest; without it, most cases would stop
        // at a broken seal.
        Reseal(entries, original, Pki().rootSigner.key);
        std::filesystem::remove(dir / "bad.qvc");
        WriteEntries(bad, entries);
        const Outcome outcome = Open(bad, Opc::CanBuildCertificateChain);
        EXPECT_EQ(KindName(outcome.kind), std::string(KindName(c.kind))) << c.what << ": " << QVTest::U8(outcome.message);
        EXPECT_EQ(outcome.message, c.message) << c.what;
        if (c.version) {
            // Open has already destroyed its container, so the version takes a second opening.
            Opc::COpc container(bad, Opc::CanBuildCertificateChain, true);
            EXPECT_EQ(container.GetContainerVersion(), *c.version) << c.what;
        }
    }
}

// A container large enough that its parts are checked by several workers: it opens whole, and
// damage is reported for the first damaged part in table order, as a check part by part would.
TEST_F(OpcContainer, ManyPartsAreCheckedTogetherAndTheFirstDamageIsReported)
{
    auto recipe = StandardSpec(Pki().rootSigner);
    for (int i = 0; i < 48; ++i) {
        char name[32];
        // The two-digit number makes the order of names equal to the order of numbers, which the
        // expected first damage below relies on.
        std::snprintf(name, sizeof name, "bulk/p%02d.bin", i);
        // Every third part is stored and the others are compressed, so the workers meet both
        // kinds. The seed differs from part to part, which gives each its own digest.
        recipe.parts.push_back({QVTest::U16(name), Pattern(300000, static_cast<uint8_t>(i)), u"", i % 3 != 0, false, {}});
    }
    const auto good = dir.U16("many.qvc");
    Producer::WriteVersionedContainer(good, recipe);
    {
        Opc::COpc container(good, Opc::CanBuildCertificateChain, true);
        EXPECT_EQ(container.GetPartBytes(u"bulk/p47.bin", true), Pattern(300000, 47));
    }
    const auto goodEntries = ReadEntries(good);
    const std::u16string bad = dir.U16("bad.qvc");
    struct Case {
        std::vector<std::u16string> damaged;
        std::u16string reported;
    };
    // Table order follows the names and neither the order of damage nor that of the recipe. So p07
    // is reported before p40 and p46, and "bulk/p45.bin" before "content/data.bin", although the
    // recipe lists the content parts first.
    for (const Case& c : std::vector<Case>{{{u"bulk/p47.bin"}, u"bulk/p47.bin"},
                                           {{u"bulk/p40.bin", u"bulk/p07.bin", u"bulk/p46.bin"}, u"bulk/p07.bin"},
                                           {{u"bulk/p45.bin", u"content/data.bin"}, u"bulk/p45.bin"},
                                           {{u"content/readme.txt", u"bulk/p00.bin"}, u"bulk/p00.bin"}}) {
        auto entries = goodEntries;
        for (const auto& part : c.damaged) {
            auto& bytes = Entry(entries, part);
            bytes[bytes.size() / 2] ^= 1;
        }
        WriteEntries(bad, entries);
        // Several openings, so that the workers finish in different orders.
        for (int round = 0; round < 4; ++round) {
            try {
                Opc::COpc container(bad, Opc::CanBuildCertificateChain, true);
                ADD_FAILURE() << "a damaged container opened";
            } catch (const Opc::CContainerException& e) {
                EXPECT_EQ(e.GetMessage(), u"Computed hash does not match precomputed hash for container part named '" +
                                              c.reported + u"' in '" + bad + u"'.");
            }
        }
    }
}

// What an opening reads besides the signature: every part, the package's own parts only, or
// every part but those that an earlier opening checked and that are the same entries with the
// same signed digests. The package's own parts (relationships, content types, core properties,
// signature parts) are checked whatever is asked.
TEST_F(OpcContainer, OpeningChecksDecideWhichPartsAreRead)
{
    const auto good = WriteStandard("good.qvc", Pki().rootSigner);
    const auto goodEntries = ReadEntries(good);
    const auto goodBytes = QVTest::ReadFile(dir / "good.qvc");
    const std::u16string sig = Producer::XmlSignaturePartName();
    const std::u16string bad = dir.U16("bad.qvc");
    Opc::CheckedParts checked;
    {
        const Opc::COpc container(good, Opc::CanBuildCertificateChain, true);
        checked = container.GetCheckedParts();
    }
    // Every part but the signature manifest and the extended signature, which carry no digest
    // (the one signs the other).
    EXPECT_EQ(checked.size(), goodEntries.size() - 2);
    EXPECT_TRUE(checked.count(u"content/data.bin"));
    // The size comes from the zip entry and is that of the uncompressed data, the length that
    // StandardSpec gives this part.
    EXPECT_EQ(checked.at(u"content/data.bin").size, 70000u);

    // A byte of the stored part content/data.bin, changed where it lies in the file: its zip
    // entry still declares the old CRC and sizes.
    auto inPlace = [&] {
        const auto pattern = Pattern(70000, 1);
        auto bytes = goodBytes;
        const auto at = std::search(bytes.begin(), bytes.end(), pattern.begin(), pattern.begin() + 64);
        ASSERT_NE(at, bytes.end());
        at[5000] ^= 1;
        QVTest::WriteFile(dir / "bad.qvc", bytes);
    };
    auto edit = [&](std::function<void(Entries&)> change) {
        return [&, change] {
            auto entries = goodEntries;
            change(entries);
            WriteEntries(bad, entries);
        };
    };
    auto mismatch = [&](const std::u16string& part) {
        return u"Computed hash does not match precomputed hash for container part named '" + part + u"' in '" + bad + u"'.";
    };
    struct Case {
        const char* what;
        std::function<void()> make;
        // Outcomes with every part read, with the package's own parts only, and with the parts
        // checked in good.qvc taken as checked.
        std::u16string all, packageOnly, checkedBefore; // empty: opens
    };
    // The first row shows the price of skipping: the entry's CRC and sizes still match the earlier
    // record, so the damage goes unseen when the parts count as checked before. In the second row
    // the new CRC differs from the record, in the third the signed digest does, and either one
    // causes the part to be read again. The last three rows damage the package's own parts and
    // fail in each mode.
    const std::vector<Case> cases = {
        {"a content part damaged where it is stored", inPlace, u"Unable to read", u"", u""},
        {"a content part changed (its entry with it)", edit([](Entries& e) { Entry(e, u"content/readme.txt")[0] ^= 1; }),
         mismatch(u"content/readme.txt"), u"", mismatch(u"content/readme.txt")},
        {"a signed digest changed for the same bytes",
         edit([&](Entries& e) {
             ReplaceDigest(e, sig, Entry(e, u"content/readme.txt"), QVTest::Bytes("other bytes"));
             // Needed because the XML signature has just changed. With its new digest in the
             // manifest, the opening gets past the signature and reaches the part whose digest no
             // longer fits.
             Reseal(e, goodEntries, Pki().rootSigner.key);
         }),
         mismatch(u"content/readme.txt"), u"", mismatch(u"content/readme.txt")},
        {"the core properties changed", edit([](Entries& e) { ReplaceText(e, Names::kCorePropertiesPart, "3.1.4.15", "9.1.4.15"); }),
         mismatch(Names::kCorePropertiesPart), mismatch(Names::kCorePropertiesPart), mismatch(Names::kCorePropertiesPart)},
        {"the content types changed",
         edit([](Entries& e) { ReplaceText(e, u"[Content_Types].xml", "text/plain", "text/plaim"); }),
         mismatch(u"[Content_Types].xml"), mismatch(u"[Content_Types].xml"), mismatch(u"[Content_Types].xml")},
        {"the package relationships changed", edit([](Entries& e) { ReplaceText(e, u"_rels/.rels", "rId1", "rIdX"); }),
         mismatch(u"_rels/.rels"), mismatch(u"_rels/.rels"), mismatch(u"_rels/.rels")},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(dir / "bad.qvc");
        c.make();
        // Despite the variable's name, the field packageOnly stays false here: content parts are
        // listed but not read. The variable version below sets both fields and leaves them out of
        // the table.
        Opc::OpeningChecks packageOnly;
        packageOnly.contentParts = false;
        Opc::OpeningChecks before;
        // Keeps a pointer and not a copy, so checked has to outlive the openings that use it.
        before.checkedBefore = &checked;
        // A version read: the same checks, with a part table of the package parts alone.
        Opc::OpeningChecks version = packageOnly;
        version.packageOnly = true;
        const std::pair<Opc::OpeningChecks, std::u16string> rows[] = {
            {{}, c.all}, {packageOnly, c.packageOnly}, {version, c.packageOnly}, {before, c.checkedBefore}};
        for (const auto& [checks, expected] : rows) {
            std::u16string outcome;
            try {
                const Opc::CVersionedContainer container(bad, Opc::CanBuildCertificateChain, true, checks);
                EXPECT_EQ(container.GetContainerVersion(), CVersion(3, 1, 4, 15)) << c.what;
                const auto names = container.GetPartNames();
                // A content part is missing from the names only if the table was limited to the
                // package's own parts. Leaving it unread alone does not take it out.
                EXPECT_EQ(std::count(names.begin(), names.end(), u"content/data.bin"), checks.packageOnly ? 0 : 1)
                    << c.what;
            } catch (const QVCore::CException& e) {
                outcome = e.GetMessage();
            }
            // For the failure from the zip layer just the 14 characters of "Unable to read" are
            // compared. The other outcomes are compared whole, and an empty text means that the
            // container opened.
            EXPECT_EQ(outcome.substr(0, expected == u"Unable to read" ? 14 : std::u16string::npos), expected)
                << c.what << " (" << checks.contentParts << (checks.checkedBefore ? ", checked before" : "")
                << "): " << QVTest::U8(outcome);
        }
    }
}

// The parts that the opening checked, less those that an edit touched since.
TEST_F(OpcContainer, CheckedPartsLeaveOutEditedParts)
{
    const auto path = WriteStandard("a.qvc", Pki().rootSigner);
    Opc::CVersionedContainer container(path, Opc::CanBuildCertificateChain, false);
    const auto before = container.GetCheckedParts();
    // The count and the lookups further down rest on these parts being in the earlier result, so
    // the test ends here if one is absent.
    ASSERT_TRUE(before.count(u"content/readme.txt") && before.count(u"content/noext") && before.count(u"content/data.bin"));
    container.DeletePart(u"content/readme.txt");
    container.RenamePart(u"content/noext", u"content/renamed", true);
    container.COpc::AddPart(u"content/new.txt", QVTest::Bytes("new"), true);
    const auto after = container.GetCheckedParts();
    // Two fewer: the deleted part and the source of the rename. The renamed and the added part do
    // not make up for them, because the opening checked neither under its new name. The edits
    // count at once, before they are written to the file.
    EXPECT_EQ(after.size(), before.size() - 2);
    for (const char16_t* gone : {u"content/readme.txt", u"content/noext", u"content/renamed", u"content/new.txt"})
        EXPECT_FALSE(after.count(gone)) << QVTest::U8(gone);
    EXPECT_EQ(after.at(u"content/data.bin").digest, before.at(u"content/data.bin").digest);
}
