// qvpatch as a whole program: what it writes, what it refuses, and that it says so in the words
// of `qvpack patch apply`, whose apply routine it shares.
#include "testsupport/TestSupport.h"

#include <QVPatchApply.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace {

using QVTest::Quote;
using QVTest::TempDir;
using ::testing::HasSubstr;

// Builds the patch in memory through the library. The library allocates the buffer, so the bytes
// are copied into a vector before QVPatchFree gives it back.
std::vector<uint8_t> MakePatch(const std::vector<uint8_t>& oldBytes, const std::vector<uint8_t>& newBytes,
                               uint32_t method)
{
    const QVPatchCreateOptions options{sizeof(QVPatchCreateOptions), 3, method};
    void* patch = nullptr;
    uint64_t size = 0;
    EXPECT_EQ(QVPatchCreate(oldBytes.data(), oldBytes.size(), newBytes.data(), newBytes.size(), &options, &patch, &size),
              QVPATCH_OK);
    std::vector<uint8_t> bytes(static_cast<uint8_t*>(patch), static_cast<uint8_t*>(patch) + size);
    QVPatchFree(patch);
    return bytes;
}

// Runs a program with each argument quoted and standard input redirected. The default of /dev/null
// means that a "-" input reads an immediate end instead of waiting for a terminal.
QVTest::CommandResult Apply(const char* program, const std::vector<std::string>& args,
                            const std::string& input = "/dev/null")
{
    std::string line = Quote(std::string(program));
    for (const auto& a : args)
        line += " " + Quote(a);
    return QVTest::Run(line + " <" + Quote(input));
}

// The failure line without the program's name.
std::string Message(const QVTest::CommandResult& r, const std::string& program)
{
    // When the prefix is missing, the returned text says so and keeps the whole output. A
    // comparison between the two programs then fails with a readable reason instead of passing by
    // accident.
    const std::string prefix = program + ": ";
    return r.output.rfind(prefix, 0) == 0 ? r.output.substr(prefix.size()) : "(no '" + prefix + "') " + r.output;
}

// Drives the built programs through failing applies, working applies, pipes and usage faults, in
// that order. The steps share one output folder, so what each leaves there matters to the next.
TEST(QvpatchApply, MakesOutWholeOrLeavesItAsItWasWithQvpacksMessages)
{
    const TempDir files, dir;
    const auto in = [&](const std::string& name) { return (files / name).string(); };
    std::string text;
    // Each line takes 38 bytes plus its digits: 300 * 38 + (10 + 180 + 600) = 12190. With one, two
    // or three exclamation marks the files hold 12191, 12192 and 12193 bytes, the figures expected
    // below.
    for (int i = 0; i < 300; ++i)
        text += "line " + std::to_string(i) + " of a file that changes a little\n";
    const auto v1 = QVTest::Bytes(text + "!");
    const auto v2 = QVTest::Bytes(text + "!!");
    // One flipped bit keeps the length equal, so the size check passes and only the digest can
    // tell this file from v1.
    auto sameSize = v1;
    sameSize[10] ^= 0x20;
    QVTest::WriteFile(in("v1"), v1);
    QVTest::WriteFile(in("v2"), v2);
    QVTest::WriteFile(in("v3"), text + "!!!");
    QVTest::WriteFile(in("same-size"), sameSize);
    QVTest::WriteFile(in("p1.qvp"), MakePatch(v1, v2, QVPATCH_METHOD_ZSTD_PREFIX));
    const auto p2 = MakePatch(v1, v2, QVPATCH_METHOD_SUFFIX_DIFF);
    QVTest::WriteFile(in("p2.qvp"), p2);
    auto damaged = p2;
    damaged[damaged.size() - 3] ^= 0x55; // the extra frame no longer decodes to what the checksums promise
    QVTest::WriteFile(in("damaged.qvp"), damaged);
    // The explicit length of 16 keeps the zero bytes, at which a plain C string would end. Nothing
    // follows this header, so the refusal must come from the entry count of 2.
    QVTest::WriteFile(in("two.qvp"), std::string("QVPATCH1\x02\0\0\0\0\0\0\0", 16));

    const auto out = (dir / "out").string();
    const auto names = [&] {
        std::set<std::string> found;
        for (const auto& e : std::filesystem::directory_iterator(dir.Path()))
            found.insert(e.path().filename().string());
        return found;
    };

    // Applies that fail: exit status 1, the line qvpack writes, OUT and its folder as they were.
    struct Failure {
        // One refused apply: its two inputs and a fragment that the error line must contain.
        std::string old, patch, expected;
        std::string target = ""; // OUT, when not out
    };
    // The last case has good inputs and fails only because of where OUT leads.
    const std::vector<Failure> failures = {
        {in("v3"), in("p2.qvp"), "holds 12193 bytes, the patch expects 12191"},
        {in("same-size"), in("p2.qvp"), "Old file digest does not match the patch"},
        {in("v1"), in("damaged.qvp"), "DoEntryRaw returned 8"},
        {in("v1"), in("two.qvp"), "the patch holds 2 entries, not one"},
        {in("missing"), in("p2.qvp"), "cannot open '" + in("missing") + "': No such file or directory"},
        {in("v1"), in("p2.qvp"), "Could not follow the symbolic link", (dir / "dangling").string()},
    };
    // The link leads into a folder that does not exist, so there is no file to replace and no
    // place to make one.
    std::filesystem::create_symlink("nowhere/new", dir / "dangling");
    // The content and the unusual mode set here are the reference for "left as it was", and the
    // mode is checked again after the applies that work.
    QVTest::WriteFile(out, "what was there");
    ::chmod(out.c_str(), 0750);
    for (const auto& f : failures) {
        SCOPED_TRACE(f.expected);
        const auto target = f.target.empty() ? out : f.target;
        const auto lean = Apply(QVPATCH_PROGRAM, {"apply", f.old, f.patch, target});
        EXPECT_EQ(lean.exitCode, 1);
        EXPECT_THAT(Message(lean, "qvpatch"), HasSubstr(f.expected));
        // The same arguments go to qvpack, and the two lines must match once the program names are
        // removed, so a wording change in just one program fails here.
        const auto full = Apply(QVPACK_PROGRAM, {"patch", "apply", f.old, f.patch, target});
        EXPECT_EQ(full.exitCode, 1);
        EXPECT_EQ(Message(lean, "qvpatch"), Message(full, "qvpack"));
        EXPECT_EQ(QVTest::ReadFile(out), QVTest::Bytes("what was there"));
        // Comparing the full set of names also catches a temporary file left beside OUT.
        EXPECT_EQ(names(), (std::set<std::string>{"dangling", "out"}));
    }
    // The link has served its case; the checks below expect "out" to be the only name in the
    // folder.
    std::filesystem::remove(dir / "dangling");

    // Applies that work, by either method: OUT replaced whole, its mode kept; "-" is standard output.
    for (const char* patch : {"p1.qvp", "p2.qvp"}) {
        SCOPED_TRACE(patch);
        const auto r = Apply(QVPATCH_PROGRAM, {"apply", in("v1"), in(patch), out});
        EXPECT_EQ(r.exitCode, 0) << r.output;
        EXPECT_EQ(r.output, "Wrote " + out + ": 12192 bytes\n");
        EXPECT_EQ(QVTest::ReadFile(out), v2);
        struct stat st{};
        ASSERT_EQ(::stat(out.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0750u);
        EXPECT_EQ(names(), std::set<std::string>{"out"});
        // Without this, the second patch could do nothing and still pass on the result of the
        // first.
        QVTest::WriteFile(out, "stale");
    }
    const auto piped = Apply(QVPATCH_PROGRAM, {"apply", in("v1"), in("p2.qvp"), "-"});
    EXPECT_EQ(piped.exitCode, 0);
    // Exact equality also shows that no "Wrote" line was mixed into the bytes.
    EXPECT_EQ(QVTest::Bytes(piped.output), v2);
    // Standard input as the patch, through a pipe (not a file that could be mapped).
    const auto fromPipe =
        QVTest::Run("cat " + Quote(in("p1.qvp")) + " | " + Quote(std::string(QVPATCH_PROGRAM)) + " apply " + Quote(in("v1")) + " - -");
    EXPECT_EQ(fromPipe.exitCode, 0) << fromPipe.output;
    EXPECT_EQ(QVTest::Bytes(fromPipe.output), v2);

    // Usage faults: exit status 2 and the hint.
    const auto usage = Apply(QVPATCH_PROGRAM, {"apply", in("v1"), in("p2.qvp")});
    EXPECT_EQ(usage.exitCode, 2);
    EXPECT_EQ(usage.output, "qvpatch: expected 'apply OLD PATCH OUT' (try 'qvpatch --help')\n");
    // Both inputs ask for standard input; the second request is refused as a usage fault, not as a
    // failed apply.
    EXPECT_EQ(Apply(QVPATCH_PROGRAM, {"apply", "-", "-", out}).exitCode, 2);
    EXPECT_EQ(Apply(QVPATCH_PROGRAM, {"frobnicate"}).exitCode, 2);
}

} // namespace
