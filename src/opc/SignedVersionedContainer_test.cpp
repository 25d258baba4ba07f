/*
 * Writes signed packages with the producer, opens them with the container class and checks what
 * comes out. One test covers a good package and compares it with outside tools where they are
 * installed. Another runs a table of altered packages and compares exception type, message and
 * error trace for each. The last pins down the single trace event of a successful opening. The
 * fixture class supplies the recipe and a way to sign a changed manifest again, so that a case can
 * get past the signature check and reach the rule it is about.
 */
#include "opc/OpcTestFixture.h"

#include "core/base/Convert.h"
#include "core/crypto/Hash.h"
#include "opc/Opc.h"
#include "core/diag/LibraryTrace.h"
#include "core/diag/TraceListeners.h"
#include "core/x509/X509Chain.h"
#include "opc/OpcNames.h"
#include "opc/SignedVersionedContainer.h"
#include "producer/PackageWriter.h"

#include <gtest/gtest.h>

using namespace OpcTest;
using QVCore::Security::Cryptography::CX509Certificate;
namespace Names = Opc::Names;

namespace {

// Passes just the first certificate on, so a signer used with this callback needs a chain that can
// be built without the others from the manifest. The empty test guards front().
bool ChainOfFirst(const std::vector<CX509Certificate>& certificates)
{
    return !certificates.empty() && Opc::CanBuildCertificateChain(certificates.front());
}

// Used where the refusal has to come from the container's own checks and not from the callback.
bool AcceptAll(const std::vector<CX509Certificate>&)
{
    return true;
}

class SignedPackage : public Fixture {
protected:
    Producer::SignedPackageSpec Recipe(const Producer::SigningIdentity& signer)
    {
        Producer::SignedPackageSpec recipe;
        recipe.version = QVCore::CVersion(7, 0, 2, 1);
        // The extra ticks give the date a fraction of a second, so the later comparison would
        // notice if writing or parsing dropped it.
        recipe.createdOn = QVCore::CDateTime(2026, 11, 30, 23, 59, 58, QVCore::DateTimeKind::Utc).AddTicks(42);
        recipe.signer = signer;
        recipe.entries = {{u"payload/app.bin", Pattern(90000, 5), u"application/octet-stream", true},
                        {u"payload/readme.txt", QVTest::Bytes("hello"), u"text/plain", false}};
        return recipe;
    }
    std::u16string Write(const std::string& file, const Producer::SigningIdentity& signer)
    {
        Producer::WriteSignedPackage(dir.U16(file), Recipe(signer));
        return dir.U16(file);
    }
    // The manifest after change, signed again by the package's own signer: only what the
    // change means is wrong, not the signature.
    void Resign(Entries& entries, const Producer::SigningIdentity& signer)
    {
        // The manifest must already hold its change at this point, because the signature is
        // computed from the bytes as they are now.
        const auto& manifest = Entry(entries, Names::kPackageManifestEntry);
        Entry(entries, Names::kPackageSignatureEntry) =
            QVCore::Security::Cryptography::SignData(signer.key, QVCore::Security::Cryptography::SignatureHashAlgorithm::Sha256,
                                                     manifest.data(), manifest.size());
    }
};

} // namespace

TEST_F(SignedPackage, WrittenPackageOpensWithItsProperties)
{
    const auto path = Write("p.qvp", Pki().signer);
    // Filled by the callback during construction, which makes the order of the certificates
    // visible to the test: signer first, then the intermediate.
    std::vector<std::u16string> subjects;
    Packaging::CSignedVersionedContainer package(path, [&](const std::vector<CX509Certificate>& certificates) {
        for (const auto& c : certificates)
            subjects.push_back(c.GetSubject());
        // The chain of the manifest's certificates was built before this is asked.
        return true;
    });
    EXPECT_EQ(package.GetPackageProperties().version, QVCore::CVersion(7, 0, 2, 1));
    EXPECT_EQ(package.GetPackageProperties().createdOn, Recipe(Pki().signer).createdOn);
    EXPECT_EQ(subjects, (std::vector<std::u16string>{u"CN=Norvane Signer,O=Norvane\\, Inc.,C=US",
                                                     u"CN=Norvane Test Intermediate,O=Norvane Test,C=US"}));
    // Looked up in capitals although the recipe uses small letters, which shows that the map
    // ignores case.
    EXPECT_EQ(package.GetContentTypes().types.at(u"PAYLOAD/README.TXT"), u"text/plain");
    // The recipe has just two payload entries. The writer also lists documents of the package
    // itself, such as the properties, whose digest a case below relies on.
    EXPECT_EQ(package.GetSignatureManifest().entries.size(), 4u);
    if (QVTest::HaveTool("unzip")) {
        const auto test = QVTest::Run("unzip -t " + QVTest::Quote(dir / "p.qvp"));
        EXPECT_EQ(test.exitCode, 0) << test.output;
    }
    // The signature is what `openssl dgst -sha256 -verify` accepts.
    if (QVTest::HaveTool("openssl")) {
        auto entries = ReadEntries(path);
        QVTest::WriteFile(dir / "manifest.xml", Entry(entries, Names::kPackageManifestEntry));
        QVTest::WriteFile(dir / "signature.bin", Entry(entries, Names::kPackageSignatureEntry));
        QVTest::WriteFile(dir / "signer.pem", Pki().signer.certificate.ToPem());
        // The key is taken from the certificate first, and && carries a failure of that step into
        // the exit code, so one check covers both commands.
        const auto verified = QVTest::Run("openssl x509 -in " + QVTest::Quote(dir / "signer.pem") + " -pubkey -noout > " +
                                          QVTest::Quote(dir / "key.pem") + " && openssl dgst -sha256 -verify " +
                                          QVTest::Quote(dir / "key.pem") + " -signature " +
                                          QVTest::Quote(dir / "signature.bin") + " " + QVTest::Quote(dir / "manifest.xml"));
        EXPECT_EQ(verified.exitCode, 0) << verified.output;
    }
}

TEST_F(SignedPackage, TamperedPackagesAreRefused)
{
    // The unchanged package has to open with ChainOfFirst, which sees the first certificate alone,
    // so the signer must be one for which that is enough.
    const auto& signer = Pki().rootSigner;
    const auto good = Write("good.qvp", signer);
    const auto goodEntries = ReadEntries(good);
    // All cases write to this one path, and the expected message of the duplicate-name case
    // contains it.
    const std::u16string bad = dir.U16("bad.qvp");
    QVTest::WriteFile(dir / "shadow", std::string("unsigned"));
    const std::string sha256 = QVTest::U8(Names::kSha256DigestMethod);

    enum class Kind { Opens, Container, Xml };
    // One row of the table: make writes the package, accept is the signer callback, and the rest
    // is the expected outcome. An empty trace means that no Error event may appear at all.
    struct Case {
        const char* what;
        std::function<void()> make;
        Packaging::SignerAcceptance accept;
        Kind kind;
        std::u16string message;
        std::u16string trace; // the Error trace that says why, when there is one
    };
    // Wraps a change into a function that applies it to a fresh copy of the good entries, so cases
    // do not affect each other. The change is captured by value because the parameter is gone once
    // edit has returned, while the other names live as long as the test.
    auto edit = [&](std::function<void(Entries&)> change) {
        return [&, change] {
            auto entries = goodEntries;
            change(entries);
            WriteEntries(bad, entries);
        };
    };
    const std::u16string failed = u"Container validation failed";
    const std::vector<Case> cases = {
        {"nothing changed", [&] { WriteEntries(bad, goodEntries); }, ChainOfFirst, Kind::Opens, u"", u""},
        {"a changed payload entry", edit([](Entries& e) { Entry(e, u"payload/app.bin")[7] ^= 1; }), ChainOfFirst,
         Kind::Container, failed, u"Hash evaluation failed for 'payload/app.bin'."},
        {"a changed properties document (the version)",
         edit([](Entries& e) { ReplaceText(e, Names::kPackagePropertiesEntry, "7.0.2.1", "9.0.2.1"); }), AcceptAll,
         Kind::Container, failed, u"Hash evaluation failed for 'package/properties.xml'."},
        {"a changed manifest",
         edit([](Entries& e) { ReplaceText(e, Names::kPackageManifestEntry, "</signatureManifest>", " </signatureManifest>"); }),
         ChainOfFirst, Kind::Container, failed, u"Container manifest signature failed."},
        {"a changed signature", edit([](Entries& e) { Entry(e, Names::kPackageSignatureEntry)[3] ^= 1; }), AcceptAll,
         Kind::Container, failed, u"Container manifest signature failed."},
        {"a SHA-1 digest algorithm",
         edit([&](Entries& e) {
             // The algorithm is checked while the manifest is parsed, before Validate runs, so the
             // case expects its own message and no error trace.
             ReplaceText(e, Names::kPackageManifestEntry, sha256, QVTest::U8(Names::kSha1DigestMethod));
             Resign(e, signer);
         }),
         ChainOfFirst, Kind::Container, u"Unsupported hash algorithm", u""},
        {"the algorithm attribute spelled right",
         edit([&](Entries& e) {
             // The reader asks for the attribute under its other spelling, so the failure comes
             // from the XML layer and has a different exception type.
             ReplaceText(e, Names::kPackageManifestEntry, "hashAlogrithm", "hashAlgorithm");
             Resign(e, signer);
         }),
         ChainOfFirst, Kind::Xml, u"Attribute 'hashAlogrithm' not found", u""},
        {"a SHA-1 digest of an entry",
         edit([&](Entries& e) {
             // Replaces the right 32-byte digest with a correct SHA-1 digest of the same data, 20
             // bytes long. In Base64 that is 28 characters in place of 44. After signing again,
             // the length comparison is what refuses it.
             auto& app = Entry(e, u"payload/app.bin");
             const auto sha1 = QVCore::Security::Cryptography::CHashAlgorithm(QVCore::Security::Cryptography::CALG_SHA1)
                                   .ComputeHash(app);
             const auto sha256Digest = QVCore::Security::Cryptography::CHashAlgorithm::Sha256(app.data(), app.size());
             ReplaceText(e, Names::kPackageManifestEntry, QVCore::CConvert::ToBase64Narrow(sha256Digest.data(), 32),
                         QVCore::CConvert::ToBase64Narrow(sha1.data(), sha1.size()));
             Resign(e, signer);
         }),
         ChainOfFirst, Kind::Container, failed, u"Hash evaluation failed for 'payload/app.bin'."},
        {"a listed entry missing", edit([](Entries& e) { RemoveEntry(e, u"payload/readme.txt"); }), ChainOfFirst,
         Kind::Container, failed, u"File data missing for 'payload/readme.txt'."},
        {"no signature", edit([](Entries& e) { RemoveEntry(e, Names::kPackageSignatureEntry); }), ChainOfFirst,
         Kind::Container, u"Part 'package/signature/signature.bin' does not exist", u""},
        {"no content types", edit([](Entries& e) { RemoveEntry(e, Names::kPackageContentTypesEntry); }), ChainOfFirst,
         Kind::Container, u"Part 'package/contentTypes.xml' does not exist", u""},
        {"a manifest without certificates",
         edit([&](Entries& e) {
             auto& m = Entry(e, Names::kPackageManifestEntry);
             std::string text(m.begin(), m.end());
             // Cuts from the first certificate tag up to the closing root tag, which itself stays,
             // so the document still parses and the refusal comes from the empty certificate list.
             text.erase(text.find("<x509Cert>"), text.find("</signatureManifest>") - text.find("<x509Cert>"));
             m.assign(text.begin(), text.end());
             Resign(e, signer);
         }),
         AcceptAll, Kind::Container, failed, u"Cannot validate container. Missing certificate chain."},
        {"a signer that chains to no anchor", [&] { Write("bad.qvp", Pki().untrustedSigner); }, AcceptAll,
         Kind::Container, failed, u"Container certificate chain is not internally valid: PartialChain (unable to get local issuer certificate)."},
        {"an expired signer", [&] { Write("bad.qvp", Pki().expiredSigner); }, AcceptAll, Kind::Container, failed,
         u"Container certificate chain is not internally valid: NotTimeValid (certificate has expired)."},
        {"a callback that says no", [&] { WriteEntries(bad, goodEntries); },
         [](const std::vector<CX509Certificate>&) { return false; }, Kind::Container, failed, u""},
        {"an unsigned entry shadowing the properties",
         [&] { PrependEntryWithPython(dir / "good.qvp", dir / "bad.qvp", "PACKAGE/PROPERTIES.XML", dir / "shadow"); },
         AcceptAll, Kind::Container,
         u"Entry name 'package/properties.xml' occurs more than once in '" + bad + u"'.", u""},
    };
    for (const Case& c : cases) {
        // Without this, a case that failed to write its file would be judged by the package of the
        // case before it.
        std::filesystem::remove(dir / "bad.qvp");
        c.make();
        // Starts after make, so events traced while the package is being written are not counted.
        QVCore::Diagnostics::CScopedTraceCapture capture(QVTrace::Core());
        Kind kind = Kind::Opens;
        std::u16string message;
        // Exceptions of other types are not caught here and so fail the test.
        try {
            Packaging::CSignedVersionedContainer package(bad, c.accept);
        } catch (const Opc::CContainerException& e) {
            kind = Kind::Container;
            message = e.GetErrorMessage();
        } catch (const QVXml::CXmlException& e) {
            kind = Kind::Xml;
            message = e.GetMessage();
        }
        // The enum has no printer of its own; as int, a mismatch shows readable numbers.
        EXPECT_EQ(static_cast<int>(kind), static_cast<int>(c.kind)) << c.what << ": " << QVTest::U8(message);
        EXPECT_EQ(message, c.message) << c.what;
        std::vector<std::u16string> errors;
        // Information events are left out, since a case that gets as far as the signature check
        // also traces the signer's name.
        for (const auto& event : capture.GetEvents())
            if (event.type == QVCore::Diagnostics::TraceEventType::Error)
                errors.push_back(event.message);
        if (c.trace.empty()) {
            EXPECT_TRUE(errors.empty()) << c.what << ": " << (errors.empty() ? "" : QVTest::U8(errors[0]));
        } else {
            // Compares the whole list, so a second error event fails the case as well.
            EXPECT_EQ(errors, std::vector<std::u16string>{c.trace}) << c.what;
        }
    }
}

TEST_F(SignedPackage, VerificationIsTracedWithTheSigner)
{
    const auto path = Write("t.qvp", Pki().signer);
    // Begins after the package is written, so the count below covers the opening alone.
    QVCore::Diagnostics::CScopedTraceCapture capture(QVTrace::Core());
    Packaging::CSignedVersionedContainer package(path, AcceptAll);
    const auto events = capture.GetEvents();
    // Stops the test on a wrong count, because the lines below index the first event.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, QVCore::Diagnostics::TraceEventType::Information);
    EXPECT_EQ(events[0].source, u"QVN.Core");
    EXPECT_EQ(events[0].message, u"Verifying container with signing certificate 'CN=Norvane Signer,O=Norvane\\, Inc.,C=US'.");
}
