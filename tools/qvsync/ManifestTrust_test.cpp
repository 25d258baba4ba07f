/*
 * Drives ManifestTrust with manifests built from XML text and with made-up signature verdicts, so
 * neither keys nor a network are needed. Each test has its own folder for the freshness state and
 * passes a fixed time as now, which makes expiry independent of the real clock. Within a test the
 * order of calls matters, because an accepted signed manifest is recorded and the next call is
 * measured against it. The tests look at the returned standing, the text on standard error and the
 * state file itself.
 */
#include "qvsync/ManifestTrust.h"

#include "qvsync/Cli.h"
#include "qvsync/TestFolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

namespace {

using fileSynchronization::CDownloadManifest;
using fileSynchronization::ManifestSignatureInfo;
using fileSynchronization::ManifestSignatureStatus;
using QVCore::CDateTime;
using QVCore::DateTimeKind;
using qvsync::Console;
using qvsync::ManifestTrust;
using qvsync::test::TestFolder;
using ::testing::HasSubstr;

// Later than every timestamp used below and between the two expiry dates, 30 June and 1 August, so
// the one has passed and the other has not.
const CDateTime kNow(2024, 7, 1, 0, 0, 0, DateTimeKind::Utc);

// Builds a manifest with the single component "app". An empty expires leaves the attribute out
// altogether, which is how a manifest without an expiry is made.
CDownloadManifest Manifest(const std::string& timestamp, const std::string& version = "3.0",
                           const std::string& expires = "")
{
    const std::string xml = "<manifest schemaVersion=\"1.0\" timestamp=\"" + timestamp + "\"" +
                            (expires.empty() ? "" : " expires=\"" + expires + "\"") +
                            "><files><file key=\"app\" name=\"app.qvc\" type=\"VersionedContainer\" version=\"" +
                            version +
                            "\" dateTime=\"2024-05-01T10:00:00Z\" size=\"1\" downloadUri=\"https://h/app.qvc\"/>"
                            "</files></manifest>";
    return CDownloadManifest::FromBytes(reinterpret_cast<const uint8_t*>(xml.data()), xml.size());
}

// The signer and the signing time are set for Valid only. The message is set for every status, so
// a test can tell when Accept passes it on.
ManifestSignatureInfo Verdict(ManifestSignatureStatus status)
{
    ManifestSignatureInfo info;
    info.status = status;
    info.message = u"why";
    if (status == ManifestSignatureStatus::Valid) {
        info.signer = u"CN=Signer";
        info.signingTime = CDateTime(2024, 5, 1, 10, 0, 0, DateTimeKind::Utc);
    }
    return info;
}

// Offers the manifest with a valid signature and gives the refusal's text, or "accepted".
// Acceptance has a lasting effect: the manifest is then recorded for the address, and later calls
// are judged by it.
std::string Refusal(ManifestTrust& trust, const std::string& address, const CDownloadManifest& manifest)
{
    try {
        trust.Accept(address, manifest, Verdict(ManifestSignatureStatus::Valid), kNow);
    } catch (const qvtool::ToolError& e) {
        return e.what();
    }
    return "accepted";
}

struct stat Stat(const std::string& path)
{
    struct stat st {};
    // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns a
    // value. After a failure the zeroed struct is returned.
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
}

TEST(QvsyncManifestTrust, AnUnsignedManifestIsWarnedAboutOnceAndNeverTouchesTheState)
{
    TestFolder dir;
    const Console console(false, false, false);
    ManifestTrust trust(false, console, dir / "state");
    // The capture spans both Admit calls, so a repeated warning would show up as a second line.
    testing::internal::CaptureStderr();
    trust.Admit(Verdict(ManifestSignatureStatus::NotSigned), "M");
    trust.Admit(Verdict(ManifestSignatureStatus::NotSigned), "M");
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_THAT(said, HasSubstr("qvsync: warning: the manifest M is not signed"));
    // The first line end is also the last character, which proves that exactly one line was
    // written.
    EXPECT_EQ(said.find('\n'), said.size() - 1) << said;

    const auto standing = trust.Accept("M", Manifest("2024-05-01T10:00:00Z"), Verdict(ManifestSignatureStatus::NotSigned), kNow);
    EXPECT_EQ(standing.signatureStatus, "not signed");
    EXPECT_EQ(standing.signatureError, "why");
    EXPECT_FALSE(standing.freshness);
    // Not even the folder may come into being for an unsigned manifest.
    EXPECT_FALSE(std::filesystem::exists(dir / "state"));

    ManifestTrust strict(true, console, dir / "state");
    EXPECT_THROW(strict.Admit(Verdict(ManifestSignatureStatus::NotSigned), "M"), qvtool::ToolError);
    // This trust does not require a signature and still refuses an expired one: the leniency
    // covers only a signature that is absent.
    EXPECT_THROW(trust.Admit(Verdict(ManifestSignatureStatus::Expired), "M"), qvtool::ToolError);
}

TEST(QvsyncManifestTrust, ASignedManifestIsCheckedAgainstWhatWasAcceptedAndRecorded)
{
    TestFolder dir;
    const Console console(false, true, false);
    ManifestTrust trust(false, console, dir / "state");
    const std::string file = dir / "state/freshness";

    const auto first = trust.Accept("https://h/m.xml", Manifest("2024-06-01T10:00:00Z", "3.0", "2024-08-01T00:00:00Z"),
                                    Verdict(ManifestSignatureStatus::Valid), kNow);
    EXPECT_EQ(first.signatureStatus, "valid");
    EXPECT_EQ(first.signer, "CN=Signer");
    EXPECT_EQ(first.signingTime, "2024-05-01T10:00:00.0000000Z");
    EXPECT_EQ(first.expires, "2024-08-01T00:00:00.0000000Z");
    ASSERT_TRUE(first.freshness);
    EXPECT_EQ(first.freshness->stateFile, file);
    // Nothing had been accepted from the address before this call. The field reports the earlier
    // state, not the manifest that was just recorded.
    EXPECT_FALSE(first.freshness->lastAcceptedTimestamp);

    // The same manifest again: what was seen is reported, and the state is not written again.
    const auto written = Stat(file);
    // This one lacks the expiry of the first and still counts as the same, because only the
    // timestamp and the versions are compared.
    const auto again = trust.Accept("https://h/m.xml", Manifest("2024-06-01T10:00:00Z"),
                                    Verdict(ManifestSignatureStatus::Valid), kNow);
    EXPECT_EQ(again.freshness->lastAcceptedTimestamp, "2024-06-01T10:00:00.0000000Z");
    EXPECT_EQ(again.freshness->lastAcceptedVersions, (std::map<std::string, std::string>{{"app", "3.0"}}));
    // A file replaced by a new one would normally have another inode number, which shows a rewrite
    // even when the content is equal.
    EXPECT_EQ(Stat(file).st_ino, written.st_ino);

    // Older: a rollback; expired: a freeze. Both leave the state as it was.
    const std::string state = qvsync::test::ReadText(file);
    // 1 May lies before the recorded 1 June, and the message has to name both times.
    EXPECT_THAT(Refusal(trust, "https://h/m.xml", Manifest("2024-05-01T10:00:00Z", "2.0")),
                HasSubstr("2024-05-01T10:00:00.0000000Z, older than 2024-06-01T10:00:00.0000000Z"));
    // With 2 June this manifest is newer than the recorded one, so only its expiry on 30 June, a
    // day before kNow, can be the reason.
    EXPECT_THAT(Refusal(trust, "https://h/m.xml", Manifest("2024-06-02T10:00:00Z", "3.1", "2024-06-30T00:00:00Z")),
                HasSubstr("expired at 2024-06-30T00:00:00.0000000Z; it is now 2024-07-01T00:00:00.0000000Z"));
    // The refused 3.1 must not have been recorded, or a manifest that was turned down would set
    // the mark for later ones.
    EXPECT_EQ(qvsync::test::ReadText(file), state);

    // Another address has a state of its own; a newer manifest moves the state on.
    EXPECT_EQ(Refusal(trust, "/srv/m.xml", Manifest("2024-05-01T10:00:00Z")), "accepted");
    // The timestamp and version refused above, now without the expiry: accepted, as 2 June is
    // later than the recorded 1 June.
    EXPECT_EQ(Refusal(trust, "https://h/m.xml", Manifest("2024-06-02T10:00:00Z", "3.1")), "accepted");
    EXPECT_THAT(qvsync::test::ReadText(file), HasSubstr("timestamp 2024-06-02T10:00:00.0000000Z\nfile app 3.1\n"));
}

TEST(QvsyncManifestTrust, AStateThatCannotBeReadStopsTheRunOneThatCannotBeWrittenIsAWarning)
{
    TestFolder dir;
    const Console console(false, false, false);
    ManifestTrust trust(false, console, dir / "state");
    std::filesystem::create_directories(dir / "state");
    // The entry for x stops after its address, without the timestamp line that a recorded entry
    // has.
    qvsync::test::WriteText(dir / "state/freshness", "qvsync freshness 1\nmanifest x\n");
    try {
        trust.Accept("x", Manifest("2024-05-01T10:00:00Z"), Verdict(ManifestSignatureStatus::Valid), kNow);
        ADD_FAILURE() << "a damaged state read as nothing seen";
    } catch (const qvsync::FreshnessError& e) {
        // The user has to learn which file is damaged and which command gets rid of it.
        EXPECT_THAT(e.what(), HasSubstr(dir / "state/freshness"));
        EXPECT_THAT(e.what(), HasSubstr(qvsync::kFreshnessResetCommand));
    }

    // Readable, but the lock cannot be taken: the manifest was checked, its updates go ahead.
    std::filesystem::remove(dir / "state/freshness");
    // A folder in the place of the lock file stops even root, whom missing write permission would
    // not. The damaged state had to be removed first, as reading it would raise before any lock is
    // needed.
    std::filesystem::create_directory(dir / "state/freshness.lock");
    testing::internal::CaptureStderr();
    const auto standing = trust.Accept("x", Manifest("2024-05-01T10:00:00Z"), Verdict(ManifestSignatureStatus::Valid), kNow);
    const std::string said = testing::internal::GetCapturedStderr();
    // Fatal, because the next line dereferences both optionals.
    ASSERT_TRUE(standing.freshness && standing.freshness->error);
    EXPECT_THAT(*standing.freshness->error, HasSubstr("freshness.lock"));
    EXPECT_THAT(said, HasSubstr("qvsync: warning: the manifest is accepted, but not recorded as seen"));
    // Without the lock nothing may be written, not even a first state.
    EXPECT_FALSE(std::filesystem::exists(dir / "state/freshness"));
}

} // namespace
