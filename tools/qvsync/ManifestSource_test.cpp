// Local manifests and their detached signatures, without the network (web ones, and servers
// that fail for the signature, are driven in tools_end_to_end_test.py).
#include "qvsync/ManifestSource.h"

#include "qvsync/Cli.h"
#include "qvsync/TestFolder.h"
#include "testsupport/CodeSigning.h"
#include "testsupport/TestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace {

using fileSynchronization::ManifestSignatureInfo;
using fileSynchronization::ManifestSignatureStatus;
using qvsync::ManifestSource;
using qvsync::Transfer;
using qvsync::test::ReadText;
using qvsync::test::TestFolder;
using qvsync::test::WriteText;
using ::testing::HasSubstr;

// A manifest that lists no files, which is enough to load. Its timestamp is read back below, and
// its exact bytes are compared with what Path() still yields after the file has changed.
const char* const kManifest = "<?xml version=\"1.0\"?>\n<manifest schemaVersion=\"1.0\" "
                              "timestamp=\"2024-05-01T10:00:00Z\"><files/></manifest>\n";

TEST(QvsyncManifestSource, WhereTheSignatureLiesAndWhatTheStateCallsTheManifest)
{
    // Each row pairs a manifest's address with the address where its signature is looked for. For
    // the second web row, ".p7s" goes in before "?channel=beta" and "#top" disappears.
    const struct {
        const char* source;
        const char* signature;
    } signatures[] = {
        {"https://h/app/manifest.xml", "https://h/app/manifest.xml.p7s"},
        // Beside the manifest, not inside its query; the fragment is never sent.
        {"https://h/m.xml?channel=beta#top", "https://h/m.xml.p7s?channel=beta"},
        {"file:///srv/m.xml", "file:///srv/m.xml.p7s"},
        // A path is a path: '?' and '#' are characters of its name.
        {"/srv/m?#.xml", "/srv/m?#.xml.p7s"},
        {"m.xml", "m.xml.p7s"},
    };
    for (const auto& c : signatures)
        EXPECT_EQ(qvsync::SignatureAddress(c.source), c.signature) << c.source;

    // Relative sources resolve against the folder the test is run from, so their expected
    // addresses can only be put together at run time.
    const std::string here = std::filesystem::current_path().string();
    const struct {
        std::string source;
        std::string address;
    } addresses[] = {
        {"https://h/./m.xml", "https://h/./m.xml"},
        {"/srv/./app/../m.xml", "/srv/m.xml"},
        {"file:///srv/app/./m%20x.xml", "/srv/app/m x.xml"},
        {"file://localhost/srv/m.xml", "/srv/m.xml"},
        {"m.xml", here + "/m.xml"},
        {"./sub/../m.xml", here + "/m.xml"},
    };
    for (const auto& c : addresses)
        EXPECT_EQ(qvsync::CanonicalAddress(c.source), c.address) << c.source;
}

// The test authority and its signer are made once for the suite, while each test has its own
// folder, manifest and Transfer. For the length of a test the manifest roots setting names the
// test authority's root, so that Sign yields signatures that verify as valid.
class QvsyncLocalManifest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The order counts: pki is given a path within folder, and signer is issued by pki.
        // TearDownTestSuite deletes them the other way round.
        folder = new TestFolder;
        pki = new QVTest::TestPki(folder->Path() + "/pki");
        signer = new QVTest::SigningIdentity(pki->Issue("manifests", "/CN=Manifest Signer"));
    }
    static void TearDownTestSuite()
    {
        delete signer;
        delete pki;
        delete folder;
    }
    void SetUp() override
    {
        const char* before = std::getenv(fileSynchronization::kManifestRootsSetting);
        // Copied at once, because the pointer from getenv may dangle after the setenv below. A
        // variable that was unset stays distinct from one that was empty, so TearDown can bring
        // back either state.
        m_before = before ? std::optional<std::string>(before) : std::nullopt;
        ::setenv(fileSynchronization::kManifestRootsSetting, pki->RootCertificate().c_str(), 1);
        m_manifest = m_dir / "m.xml";
        WriteText(m_manifest, kManifest);
    }
    void TearDown() override
    {
        // The environment belongs to the whole process: a root left in place here would reach the
        // tests that run afterwards.
        if (m_before)
            ::setenv(fileSynchronization::kManifestRootsSetting, m_before->c_str(), 1);
        else
            ::unsetenv(fileSynchronization::kManifestRootsSetting);
    }

    // Writes a DER signature over the bytes of what to the place where m_manifest's signature is
    // looked for. Without -nodetach, openssl leaves the content out of it, and -binary keeps
    // openssl from converting line ends, which would make it sign other bytes than those in the
    // file.
    void Sign(const std::string& what)
    {
        const auto result = QVTest::Run("openssl cms -sign -binary -outform DER -md sha256 -signer " +
                                        QVTest::Quote(signer->certificate) + " -inkey " + QVTest::Quote(signer->key) +
                                        " -in " + QVTest::Quote(what) + " -out " + QVTest::Quote(m_manifest + ".p7s"));
        // A failed ASSERT leaves only Sign, not the test that called it; that test runs on,
        // already marked as failed.
        ASSERT_EQ(result.exitCode, 0) << result.output;
    }

    // The verdicts that the admit step saw.
    std::unique_ptr<ManifestSource> Open(std::vector<ManifestSignatureStatus>& seen)
    {
        // This admit step never throws, so it lets every verdict through and only notes it. It
        // holds seen by reference, which must therefore live until the constructor has returned.
        return std::make_unique<ManifestSource>(m_manifest, m_transfer, [&seen](const ManifestSignatureInfo& info) {
            seen.push_back(info.status);
        });
    }

    // Gives the message of the ToolError that opening raises, or "accepted" when there is none. An
    // exception of another type leaves the function and fails the test.
    std::string Refusal()
    {
        std::vector<ManifestSignatureStatus> seen;
        try {
            Open(seen);
        } catch (const qvtool::ToolError& e) {
            EXPECT_TRUE(seen.empty()) << "admitted before the signature was read whole";
            return e.what();
        }
        return "accepted";
    }

    // Pointers, so that nothing is built before SetUpTestSuite runs.
    static inline TestFolder* folder;
    static inline QVTest::TestPki* pki;
    static inline QVTest::SigningIdentity* signer;
    TestFolder m_dir;
    std::string m_manifest;
    std::optional<std::string> m_before;
    // The constructor asks for a Transfer even for a local manifest; the callback drops the text
    // it is given.
    Transfer m_transfer{{std::nullopt, 0, false, false}, [](const std::string&) {}};
};

TEST_F(QvsyncLocalManifest, AMissingSignatureIsNotSignedAndAPresentOneIsVerified)
{
    std::vector<ManifestSignatureStatus> seen;
    auto unsigned_ = Open(seen);
    EXPECT_EQ(seen, std::vector<ManifestSignatureStatus>{ManifestSignatureStatus::NotSigned});
    EXPECT_EQ(unsigned_->Address(), m_manifest);
    EXPECT_EQ(unsigned_->Manifest().GetTimestamp().ToString(), u"2024-05-01T10:00:00.0000000Z");

    Sign(m_manifest);
    // Emptied so that the comparison below sees the verdict of the second opening alone.
    seen.clear();
    const auto signed_ = Open(seen);
    EXPECT_EQ(seen, std::vector<ManifestSignatureStatus>{ManifestSignatureStatus::Valid});
    EXPECT_THAT(qvtool::Narrow(signed_->Signature().signer), HasSubstr("CN=Manifest Signer"));
    // The library reads the bytes that were verified, not the file again.
    WriteText(m_manifest, "<manifest schemaVersion=\"1.0\" timestamp=\"2099-01-01T00:00:00Z\"/>");
    EXPECT_EQ(ReadText(signed_->Path()), kManifest);

    // A bad verdict reaches the admit step before the manifest is parsed: its refusal is the
    // error, not the parser's.
    WriteText(m_manifest, "not XML at all");
    // The signature file is still the one made over kManifest, so it no longer fits the bytes now
    // in m_manifest.
    try {
        ManifestSource(m_manifest, m_transfer, [](const ManifestSignatureInfo& info) {
            EXPECT_EQ(info.status, ManifestSignatureStatus::BadSignature);
            throw qvtool::ToolError("refused by the policy");
        });
        ADD_FAILURE() << "accepted";
    } catch (const qvtool::ToolError& e) {
        EXPECT_STREQ(e.what(), "refused by the policy");
    }
}

TEST_F(QvsyncLocalManifest, ASignatureThatCannotBeReadWholeIsAnErrorNotAnAbsence)
{
    const std::string signature = m_manifest + ".p7s";
    ASSERT_EQ(::mkdir(signature.c_str(), 0700), 0);
    EXPECT_THAT(Refusal(), HasSubstr("the manifest signature '" + signature + "' is a folder"));
    // Each case puts another kind of file under the same name, so the one before has to go first.
    ASSERT_EQ(::rmdir(signature.c_str()), 0);

    // Refused at once: opening it never waits for a writer.
    ASSERT_EQ(::mkfifo(signature.c_str(), 0600), 0);
    EXPECT_THAT(Refusal(), HasSubstr("is not a regular file"));
    ASSERT_EQ(::unlink(signature.c_str()), 0);

    // Larger than the cap: refused before a byte is read (the file is sparse).
    WriteText(signature, "");
    // One byte past the cap, 4194304 + 1, the smallest size that must be refused.
    ASSERT_EQ(::truncate(signature.c_str(), fileSynchronization::kMaxManifestSignatureSize + 1), 0);
    EXPECT_THAT(Refusal(), HasSubstr("is larger than the 4194304 bytes allowed for it"));
}

} // namespace
