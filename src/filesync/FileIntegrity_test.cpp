/*
 * Exercises the descriptor check against real files in a temporary folder, with descriptors parsed
 * from small manifests built as text. The first test runs a table of size and digest combinations
 * over one file, and expects either the list of unknown algorithms or an error message. The second
 * covers a file that cannot be opened. Since the descriptors come through CDownloadManifest, the
 * parsing of sizes, algorithm names and Base64 values is exercised too.
 */
#include <qvmanifestsync/DownloadManifest.h>
#include <qvmanifestsync/FileSynchronizer.h>

#include "core/base/Convert.h"
#include "core/crypto/Hash.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

using fileSynchronization::CDownloadManifest;
using fileSynchronization::CFileSynchronizer;
using fileSynchronization::CFileSynchronizerException;

namespace {

std::string Base64(const std::vector<uint8_t>& bytes)
{
    return QVCore::CConvert::ToBase64Narrow(bytes.data(), bytes.size());
}

// A manifest of one core file "f" with the given size and digests elements.
CDownloadManifest ManifestOf(int64_t size, const std::string& digests)
{
    const std::string xml = "<manifest schemaVersion=\"1.0\" timestamp=\"2024-01-01T00:00:00Z\"><files>"
                            "<file key=\"f\" name=\"f.bin\" type=\"Unknown\" version=\"1.0\" "
                            "dateTime=\"2024-01-01T00:00:00Z\" size=\"" +
                            std::to_string(size) + "\" downloadUri=\"https://example.org/f.bin\"><digests>" + digests +
                            "</digests></file></files></manifest>";
    return CDownloadManifest(QVTest::U16(xml));
}

// The algorithm goes into the attribute without escaping, so a case must pass text that is valid
// there.
std::string Digest(const std::string& algorithm, const std::vector<uint8_t>& value)
{
    return "<digest algorithm=\"" + algorithm + "\" value=\"" + Base64(value) + "\"/>";
}

TEST(VerifyFileAgainstDescriptor, SizeAndKnownDigestsDecideUnknownOnesAreReturned)
{
    QVTest::TempDir dir;
    const auto content = QVTest::Bytes("the bytes the publisher signed");
    QVTest::WriteFile(dir / "f.bin", content);
    using QVCore::Security::Cryptography::CHashAlgorithm;
    const auto sha256 = CHashAlgorithm::Sha256(content.data(), content.size());
    const auto sha1 = CHashAlgorithm(QVCore::Security::Cryptography::CALG_SHA1).ComputeHash(content);
    // One flipped bit keeps the length at 32 bytes, so only the comparison of content can reject
    // this digest.
    auto other256 = sha256;
    other256[0] ^= 1;
    const auto size = static_cast<int64_t>(content.size());
    const std::string xmlEnc256 = "http://www.w3.org/2001/04/xmlenc#sha256";
    const std::string dsig1 = "http://www.w3.org/2000/09/xmldsig#sha1";

    // Each failing row isolates one cause. The row with one byte more carries a correct digest, so
    // only the size can reject it. The SHA-1 row puts a good SHA-256 first, which shows that one
    // match does not end the checking; its SHA-1 value is the 32-byte SHA-256 digest, which cannot
    // equal a 20-byte result.
    const struct {
        const char* name;
        int64_t size;
        std::string digests;
        const char* error; // a part of the message, or null for success
        std::vector<std::string> unknown;
    } cases[] = {
        {"identifiers", size, Digest(xmlEnc256, sha256) + Digest(dsig1, sha1), nullptr, {}},
        {"names in any case", size, Digest("sha-256", sha256) + Digest("SHA1", sha1), nullptr, {}},
        {"no digests: size alone", size, "", nullptr, {}},
        {"unknown algorithm skipped", size, Digest("urn:md5", {1, 2}) + Digest("SHA-256", sha256), nullptr, {"urn:md5"}},
        {"one byte more announced", size + 1, Digest(xmlEnc256, sha256), "bytes; the manifest announces", {}},
        {"SHA-256 differs", size, Digest(xmlEnc256, other256), "does not match the manifest's SHA-256 digest", {}},
        {"SHA-1 differs after a good SHA-256", size, Digest("SHA-256", sha256) + Digest(dsig1, sha256),
         "does not match the manifest's SHA-1 digest", {}},
        {"empty value", size, "<digest algorithm=\"SHA-256\" value=\"\"/>", "SHA-256 digest", {}},
    };
    // The file stays the same for all rows; only the manifest changes.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto manifest = ManifestOf(c.size, c.digests);
        const auto& desc = manifest.GetCoreFileDescriptor(u"f");
        if (!c.error) {
            std::vector<std::u16string> expected;
            for (const auto& u : c.unknown)
                expected.push_back(QVTest::U16(u));
            // Compares the returned names exactly, so a known algorithm reported as unknown fails
            // the row as well.
            EXPECT_EQ(CFileSynchronizer::VerifyFileAgainstDescriptor(dir.U16("f.bin"), desc), expected);
            continue;
        }
        try {
            CFileSynchronizer::VerifyFileAgainstDescriptor(dir.U16("f.bin"), desc);
            // Without this, a call that returns normally would let a failing row pass unnoticed.
            // It records the failure and the loop goes on to the next row.
            ADD_FAILURE() << "accepted";
        } catch (const CFileSynchronizerException& e) {
            // Looks for a fragment only, so the wording around it may change, but the fragments in
            // the table must follow the messages in VerifyFileAgainstDescriptor.
            EXPECT_NE(QVTest::U8(e.GetMessage()).find(c.error), std::string::npos) << QVTest::U8(e.GetMessage());
            // The message must also name the full path, not just the file name.
            EXPECT_NE(QVTest::U8(e.GetMessage()).find((dir / "f.bin").string()), std::string::npos);
        }
    }
}

TEST(VerifyFileAgainstDescriptor, MissingFileRaisesTheReadError)
{
    QVTest::TempDir dir;
    // The announced size of 3 plays no part, as opening the file throws before any size is
    // compared.
    const auto manifest = ManifestOf(3, "");
    EXPECT_THROW(CFileSynchronizer::VerifyFileAgainstDescriptor(dir.U16("absent.bin"), manifest.GetCoreFileDescriptor(u"f")),
                 QVCore::CException);
}

} // namespace
