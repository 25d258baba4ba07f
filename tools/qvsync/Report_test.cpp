/*
 * Pins the exact wording of the report functions and of the working-file namer by comparing whole
 * strings with literals. The inputs are built in memory and the paths are plain text, so the tests
 * create no files. A change to JSON key order, spacing or punctuation fails here as surely as a
 * wrong value.
 */
#include "qvsync/Report.h"

#include "qvsync/WorkingFiles.h"

#include <qvmanifestsync/core/Exception.h>

#include <gtest/gtest.h>

#include <cerrno>

namespace {

using namespace qvsync;

TEST(QvsyncReport, SystemErrorsInTheSystemsWords)
{
    const QVWin32::CWin32Exception full(QVWin32::CWin32Exception::FromErrno(ENOSPC), u"Could not write file '/d/x'.",
                                        QV_THROW_SITE);
    // An errno code swaps the message's final stop for a colon and strerror's words.
    EXPECT_EQ(Describe(full), "Could not write file '/d/x': No space left on device");
    const QVWin32::CWin32Exception unknown(1359, u"Odd.", QV_THROW_SITE);
    // 1359 is 0x54F and did not come from errno, so the message keeps its stop and the code
    // follows as eight hex digits.
    EXPECT_EQ(Describe(unknown), "Odd. Unknown error 0x0000054F.");
    const QVCore::CInvalidOperationException twoLines(u"first\nsecond", QV_THROW_SITE);
    EXPECT_EQ(Describe(twoLines), "first second");
}

TEST(QvsyncReport, OutcomesAndFailuresAsJson)
{
    Outcome done;
    done.key = "app";
    done.path = "/d/app.qvc";
    done.from = "1.0";
    done.to = "3.0";
    done.how = How::WholeFile;
    done.bytesDownloaded = 42;
    done.fallbackReason = "the delta chain failed: \"x\"";
    done.warnings = {"w"};
    // Path, how and warnings stay at their defaults, which shows an unset optional as null but an
    // empty string as "".
    Outcome failed;
    failed.key = "k";
    failed.to = "2.0";
    failed.error = "e";
    EXPECT_EQ(OutcomesJson({done, failed}, true),
              R"({"dryRun":true,"files":[{"key":"app","path":"/d/app.qvc","from":"1.0","to":"3.0","how":"whole-file",)"
              R"("bytesDownloaded":42,"fallbackReason":"the delta chain failed: \"x\"","warnings":["w"],"error":null},)"
              R"({"key":"k","path":"","from":null,"to":"2.0","how":"none","bytesDownloaded":0,"fallbackReason":null,)"
              R"("warnings":[],"error":"e"}]})");
    EXPECT_EQ(FailureJson("bad\nthing", 2), R"({"error":"bad thing","exitCode":2})");
}

TEST(QvsyncReport, TheManifestsStandingForPeople)
{
    ManifestStanding standing;
    standing.timestamp = "2024-05-01T10:00:00.0000000Z";
    EXPECT_EQ(StandingLine("m.xml", standing), "manifest m.xml (timestamp 2024-05-01T10:00:00.0000000Z): not signed, no expiry");
    standing.signatureStatus = "valid";
    standing.signer = "CN=Publisher";
    standing.signingTime = "2024-05-01T11:00:00.0000000Z";
    standing.expires = "2024-05-08T11:00:00.0000000Z";
    EXPECT_EQ(StandingLine("m.xml", standing),
              "manifest m.xml (timestamp 2024-05-01T10:00:00.0000000Z): signed by CN=Publisher at "
              "2024-05-01T11:00:00.0000000Z, expires 2024-05-08T11:00:00.0000000Z");
}

TEST(QvsyncWorkingFiles, TheLibrarysNameBesideTheCopy)
{
    const QVCore::CVersion v(1, 2, 3, 4);
    EXPECT_EQ(WorkingFilePath("/d/pkg.vc", v), "/d/.pkg.vc_1.2.3.4.zip");
    // The dot belongs to the folder, so it must not be taken for the start of an extension.
    EXPECT_EQ(WorkingFilePath("/d.x/pkg", v), "/d.x/.pkg_1.2.3.4.zip");
    EXPECT_EQ(WorkingFilePath("/d/pkg", v), "/d/.pkg_1.2.3.4.zip");
}

} // namespace
