/*
 * Makes patches with the engine's own QVPatchCreate, applies them through CBufferPatcher and
 * compares the result with the new bytes. The failure cases start from one good patch, damage a
 * single property of it with WithField or a small lambda, and check the exception's type, code,
 * text and source. Most tests also compare the engine's channel counters before and after, so a
 * channel left open is noticed. The engine library is chosen through the QV_PATCH_APPLY_LIBRARY
 * environment variable, which must be set before a patcher is constructed.
 */
#include <qvmanifestsync/BufferPatcher.h>

#include "QVPatchApply.h"
#include "RealFilePairs.h"
#include "core/base/String.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <typeinfo>

using fileSynchronization::CBufferPatcher;
using fileSynchronization::CBufferPatchException;

namespace {

std::vector<uint8_t> MakePatch(const std::vector<uint8_t>& oldBytes, const std::vector<uint8_t>& newBytes,
                               int level = 3, uint32_t method = QVPATCH_METHOD_ZSTD_PREFIX)
{
    // Method 1 unless asked: the failure cases below change fields of its payload.
    QVPatchCreateOptions options{sizeof(options), level, method};
    void* block = nullptr;
    uint64_t size = 0;
    const int32_t r = QVPatchCreate(oldBytes.data(), oldBytes.size(), newBytes.data(), newBytes.size(), &options,
                                    &block, &size);
    EXPECT_EQ(r, QVPATCH_OK);
    // EXPECT_EQ records a failure but lets the function go on, so this return keeps a null or
    // unset block from being read. The caller then gets an empty patch.
    if (r != QVPATCH_OK)
        return {};
    // The block belongs to the engine, so its bytes are copied out before QVPatchFree releases it.
    std::vector<uint8_t> patch(static_cast<uint8_t*>(block), static_cast<uint8_t*>(block) + size);
    QVPatchFree(block);
    return patch;
}

// Returns at most size bytes of the file. The minimum matters: a plain resize would pad a shorter
// file with zeros.
std::vector<uint8_t> Prefix(const std::filesystem::path& path, size_t size)
{
    std::vector<uint8_t> bytes = QVTest::ReadFile(path);
    bytes.resize(std::min(bytes.size(), size));
    return bytes;
}

// Byte offsets of the fields of a one-entry patch.
enum class Field : size_t {
    EntryCount = 8,
    // The single entry starts here, after a 16-byte file header. That is why twoEntries can repeat
    // the entry by copying everything from byte 16 on.
    OldSize = 16,
    NewSize = 24,
    OldDigest = 32,
    Method = 40,
    PayloadSize = 48,
};
// The payload follows the last header field: PayloadSize at 48 plus its 8 bytes gives 56.
constexpr size_t kPayloadOffset = 56;

// Overwrites one header field in little-endian order and returns the changed copy; the caller's
// patch stays as it was. For example, 1ull << 40 in NewSize sets byte 24 + 5 = 29 to 1 and the
// other seven bytes to 0. A patch too short to hold the field makes at() throw.
std::vector<uint8_t> WithField(std::vector<uint8_t> patch, Field field, uint64_t value)
{
    const size_t offset = static_cast<size_t>(field);
    // EntryCount and Method are 4 bytes wide. Writing 8 would also overwrite the 4 bytes that
    // follow them, and the case would then damage more than the field it names.
    const size_t width = field == Field::EntryCount || field == Field::Method ? 4 : 8;
    for (size_t i = 0; i < width; ++i)
        patch.at(offset + i) = static_cast<uint8_t>(value >> (8 * i));
    return patch;
}

// A snapshot of the engine's running totals. The tests look only at the difference between two
// snapshots, so channels used by earlier tests do not matter.
struct ChannelCounts {
    uint64_t opened = 0;
    uint64_t closed = 0;
    static ChannelCounts Now()
    {
        ChannelCounts c;
        QVPatchGetChannelCounts(&c.opened, &c.closed);
        return c;
    }
};

using QVTest::ScopedEnv;

// Two related real programs, cut to a size that keeps the table quick.
struct Fixture {
    std::vector<uint8_t> oldBytes = Prefix("/usr/bin/ctest", 256 * 1024);
    std::vector<uint8_t> newBytes = Prefix("/usr/bin/cpack", 256 * 1024);
    // Built from the two members above, so it must stay declared after them: members are
    // initialized in the order of their declaration.
    std::vector<uint8_t> patch = MakePatch(oldBytes, newBytes);
};

TEST(BufferPatcher, RoundTripsEdgeCasesAndRealPrograms)
{
    Fixture f;
    std::vector<uint8_t> text = QVTest::Bytes("The quick brown fox jumps over the lazy dog, again and again.");
    std::vector<uint8_t> edited = QVTest::Bytes("The quick red fox jumps over the lazy dogs, again and again!");
    std::string whyNot;
    // The whole-program pair is optional. Without it the case is left out and the rest of the
    // table still runs.
    const auto local = QVPatchTest::LocalPair(whyNot);
    struct Case {
        const char* name;
        std::vector<uint8_t> oldBytes;
        std::vector<uint8_t> newBytes;
        int level;
        // Rows that name no method get method 1, so only the last two rows of the table test
        // anything else.
        uint32_t method = QVPATCH_METHOD_ZSTD_PREFIX;
    };
    std::vector<Case> cases = {
        {"empty old", {}, text, 3},
        {"empty new", text, {}, 3},
        {"both empty", {}, {}, 3},
        {"identical", f.oldBytes, f.oldBytes, 3},
        {"small edit at the default level", text, edited, 0},
        {"program prefixes", f.oldBytes, f.newBytes, 3},
        {"program prefixes, method 2", f.oldBytes, f.newBytes, 3, QVPATCH_METHOD_SUFFIX_DIFF},
        {"program prefixes, either method", f.oldBytes, f.newBytes, 3, QVPATCH_METHOD_AUTO},
    };
    if (local)
        cases.push_back({"whole programs ctest -> cpack", QVTest::ReadFile(local->oldPath),
                         QVTest::ReadFile(local->newPath), 3});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Compared after the apply to show that the patcher did not write into its input.
        const std::vector<uint8_t> oldCopy = c.oldBytes;
        const ChannelCounts before = ChannelCounts::Now();
        CBufferPatcher patcher(MakePatch(c.oldBytes, c.newBytes, c.level, c.method));
        const std::vector<uint8_t> result = patcher.ApplyPatches(c.oldBytes);
        // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes and not hundreds of
        // kilobytes of bytes.
        EXPECT_TRUE(result == c.newBytes) << "result of " << result.size() << " bytes, expected " << c.newBytes.size();
        EXPECT_TRUE(c.oldBytes == oldCopy) << "the old bytes were written to";
        // The patcher is still alive here, so the closed count shows that ApplyPatches closes the
        // channel itself and does not leave it to the destructor.
        const ChannelCounts after = ChannelCounts::Now();
        EXPECT_EQ(after.opened - before.opened, 1u);
        EXPECT_EQ(after.closed - before.closed, 1u);
    }
}

TEST(BufferPatcher, RoundTripsConsecutiveNpmReleases)
{
    for (const auto& recipe : QVPatchTest::StandardNpmPairs()) {
        std::string whyNot;
        const auto pair = QVPatchTest::FetchNpmPair(recipe, whyNot);
        // GTEST_SKIP returns from the whole test, so the first pair that cannot be fetched also
        // ends the loop for the pairs after it.
        if (!pair)
            GTEST_SKIP() << whyNot;
        SCOPED_TRACE(pair->name);
        const std::vector<uint8_t> oldBytes = QVTest::ReadFile(pair->oldPath);
        const std::vector<uint8_t> newBytes = QVTest::ReadFile(pair->newPath);
        // Two equal files would give a tiny patch and make the size check below meaningless.
        ASSERT_NE(oldBytes, newBytes);
        const std::vector<uint8_t> patch = MakePatch(oldBytes, newBytes, 0);
        // A patch between releases is far smaller than the release.
        EXPECT_LT(patch.size(), newBytes.size() / 4);
        CBufferPatcher patcher(patch);
        EXPECT_TRUE(patcher.ApplyPatches(oldBytes) == newBytes);
    }
}

// Stands for the expected exception class in the failure table; TypeOf maps it to the type itself.
enum class Kind { Argument, OutOfRange, Win32, BufferPatch };

const std::type_info& TypeOf(Kind kind)
{
    switch (kind) {
    case Kind::Argument:
        return typeid(QVCore::CArgumentException);
    case Kind::OutOfRange:
        return typeid(QVCore::CArgumentOutOfRangeException);
    case Kind::Win32:
        return typeid(QVWin32::CWin32Exception);
    case Kind::BufferPatch:
        // Leaves the switch for the return below it, so the function has a return value on every
        // path.
        break;
    }
    return typeid(CBufferPatchException);
}

// Builds the start of the message for errors that the engine reports with a text of its own. It
// ends with an opening quote because more text follows that the tests do not compare, so the rows
// using it set messageIsPrefix.
std::u16string StatusMessage(const std::u16string& what)
{
    return u"Patching failed because RTPatch apply failed. Contact PocketSoft/RTPatch support: '" + what + u"' - '";
}

TEST(BufferPatcher, EveryFailureRaisesItsKindAndTextAndClosesTheChannel)
{
    const Fixture f;
    ASSERT_FALSE(f.patch.empty());
    // Copied into a string because the loop below changes this variable, and a pointer from getenv
    // need not survive that.
    const std::string engine = std::getenv("QV_PATCH_APPLY_LIBRARY") ? std::getenv("QV_PATCH_APPLY_LIBRARY") : "";
    ASSERT_FALSE(engine.empty()) << "QV_PATCH_APPLY_LIBRARY names the engine in the test environment";
    // A real shared library that can be loaded but does not export the apply functions. It
    // separates code 127, function not found, from code 126, library not found.
    std::string zstdLibrary = "/usr/lib/x86_64-linux-gnu/libzstd.so.1";

    const auto withoutChecksum = [&]() {
        // zstd's own tool, told to leave the content checksum out, wrapped in our header.
        QVTest::TempDir dir;
        QVTest::WriteFile(dir / "old", f.oldBytes);
        QVTest::WriteFile(dir / "new", f.newBytes);
        const auto r = QVTest::Run("zstd -q -3 --no-check --patch-from=" + QVTest::Quote(dir / "old") + " " +
                                   QVTest::Quote(dir / "new") + " -o " + QVTest::Quote(dir / "frame"));
        EXPECT_EQ(r.exitCode, 0) << r.output;
        const std::vector<uint8_t> frame = QVTest::ReadFile(dir / "frame");
        // The borrowed header still fits: the frame is made from the same old and new bytes, so
        // both sizes and the old digest hold. Only the payload size has to be set anew.
        std::vector<uint8_t> patch(f.patch.begin(), f.patch.begin() + kPayloadOffset);
        patch.insert(patch.end(), frame.begin(), frame.end());
        return WithField(patch, Field::PayloadSize, frame.size());
    };
    const auto truncatedPayload = [&]() {
        std::vector<uint8_t> p = f.patch;
        p.resize(p.size() - 7);
        // The size field is lowered along with the 7 bytes cut off. Otherwise the entry would be
        // refused at its start, as in the case of the payload size past the end, and the decoder
        // would never meet the short frame.
        return WithField(p, Field::PayloadSize, p.size() - kPayloadOffset);
    };
    // Counts from the end, starting at 1: flipped(1) changes the last byte, which belongs to the
    // frame's content checksum. XOR with a non-zero value is sure to change the byte.
    const auto flipped = [&](size_t fromEnd) {
        std::vector<uint8_t> p = f.patch;
        p.at(p.size() - fromEnd) ^= 0x5A;
        return p;
    };
    const auto twoEntries = [&]() {
        // The same entry twice, the file header counting two.
        std::vector<uint8_t> p = WithField(f.patch, Field::EntryCount, 2);
        p.insert(p.end(), f.patch.begin() + 16, f.patch.end());
        return p;
    };
    std::vector<uint8_t> changedOld = f.oldBytes;
    // One flipped bit keeps the size right, so the size check passes and the digest check has to
    // find the difference. The two buffers below differ in size and are refused before that.
    changedOld[changedOld.size() / 2] ^= 1;
    std::vector<uint8_t> shortOld(f.oldBytes.begin(), f.oldBytes.end() - 1);
    std::vector<uint8_t> longOld = f.oldBytes;
    longOld.push_back(0);
    std::vector<uint8_t> badMagic = f.patch;
    badMagic[0] = 'X';
    // The entry itself stays valid, so the extra byte is reported only when the file is finished.
    std::vector<uint8_t> trailing = f.patch;
    trailing.push_back(0);

    struct Case {
        const char* name;
        std::vector<uint8_t> patch;
        std::vector<uint8_t> oldBytes;
        const char* library; // null: the engine of this build
        Kind kind;
        int32_t code;
        std::u16string message; // the whole message, or its start for engine-reported errors
        bool messageIsPrefix;
        uint64_t opens;         // channels the case opens (and must close)
    };
    // The rows follow the stages of an apply. The first three fail before a channel is opened, so
    // they expect 0 opens. The empty patch is paired with a library that does not exist: getting
    // the argument error shows that the patch is checked before the engine is loaded. The header
    // cut to 10 bytes ends inside EntryCount, which covers bytes 8 to 11.
    const Case cases[] = {
        {"empty patch", {}, f.oldBytes, "/nonexistent/libQVPatchApply.so", Kind::Argument, QVCore::Status::InvalidArg,
         u"", false, 0},
        {"engine missing", f.patch, f.oldBytes, "/nonexistent/libQVPatchApply.so", Kind::Win32, 126,
         u"Required file expapply.dll not found", false, 0},
        {"engine without the apply functions", f.patch, f.oldBytes, zstdLibrary.c_str(), Kind::Win32, 127,
         u"Required file expapply.dll not found", false, 0},
        {"not a patch", badMagic, f.oldBytes, nullptr, Kind::BufferPatch, QVPATCH_E_FORMAT,
         u"Failed to init Apply from patchDataStream", false, 1},
        {"header cut short", std::vector<uint8_t>(f.patch.begin(), f.patch.begin() + 10), f.oldBytes, nullptr,
         Kind::BufferPatch, QVPATCH_E_TRUNCATED, u"Failed to init Apply from patchDataStream", false, 1},
        {"two entries", twoEntries(), f.oldBytes, nullptr, Kind::BufferPatch, -1,
         u"Unexpected number of patch targets not 1", false, 1},
        {"no entry", WithField(f.patch, Field::EntryCount, 0), f.oldBytes, nullptr, Kind::BufferPatch, -1,
         u"Unexpected number of patch targets not 1", false, 1},
        {"unknown method", WithField(f.patch, Field::Method, 3), f.oldBytes, nullptr, Kind::BufferPatch,
         QVPATCH_E_METHOD, u"Failed to apply patches at Start Entry", false, 1},
        {"huge new size", WithField(f.patch, Field::NewSize, 1ull << 40), f.oldBytes, nullptr, Kind::BufferPatch,
         QVPATCH_E_LIMIT, u"Failed to apply patches at Start Entry", false, 1},
        {"payload size past the end", WithField(f.patch, Field::PayloadSize, f.patch.size()), f.oldBytes, nullptr,
         Kind::BufferPatch, QVPATCH_E_TRUNCATED, u"Failed to apply patches at Start Entry", false, 1},
        {"old one byte short", f.patch, shortOld, nullptr, Kind::OutOfRange, QVCore::Status::InvalidArg,
         u"Invalid buffer size", false, 1},
        {"old one byte long", f.patch, longOld, nullptr, Kind::OutOfRange, QVCore::Status::InvalidArg,
         u"Invalid buffer size", false, 1},
        {"old of another digest", f.patch, changedOld, nullptr, Kind::BufferPatch, 2,
         StatusMessage(u"Old file digest does not match the patch"), true, 1},
        {"payload truncated", truncatedPayload(), f.oldBytes, nullptr, Kind::BufferPatch, 2,
         StatusMessage(u"Payload ends inside its frame"), true, 1},
        {"content checksum corrupted", flipped(1), f.oldBytes, nullptr, Kind::BufferPatch, 2,
         StatusMessage(u"Payload content checksum does not match"), true, 1},
        {"payload corrupted", flipped(f.patch.size() / 2), f.oldBytes, nullptr, Kind::BufferPatch, 2,
         u"Patching failed because RTPatch apply failed. Contact PocketSoft/RTPatch support: 'Payload", true, 1},
        {"new size the payload does not produce", WithField(f.patch, Field::NewSize, f.newBytes.size() + 1),
         f.oldBytes, nullptr, Kind::BufferPatch, 2, StatusMessage(u"Payload frame size does not match the new file size"),
         true, 1},
        {"frame without content checksum", withoutChecksum(), f.oldBytes, nullptr, Kind::BufferPatch, 2,
         StatusMessage(u"Payload frame has no content checksum"), true, 1},
        {"bytes after the last entry", trailing, f.oldBytes, nullptr, Kind::BufferPatch, QVPATCH_E_FORMAT,
         u"Failed to apply patches at Finish File", false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Must come before the patcher, whose constructor loads the engine. It lasts until the end
        // of the iteration.
        ScopedEnv env("QV_PATCH_APPLY_LIBRARY", c.library ? c.library : engine.c_str());
        const ChannelCounts before = ChannelCounts::Now();
        bool raised = false;
        try {
            // Either the constructor or ApplyPatches may throw. Being local to the try block, a
            // constructed patcher is destroyed before the handler runs, so its channel is closed
            // by the time the counts are read below.
            CBufferPatcher patcher(c.patch);
            patcher.ApplyPatches(c.oldBytes);
        } catch (const QVCore::CException& e) {
            raised = true;
            // Compares the exact type. The handler takes the base class, so catching alone would
            // also accept a related exception.
            EXPECT_EQ(std::string(typeid(e).name()), std::string(TypeOf(c.kind).name()));
            EXPECT_EQ(e.GetErrorCode(), c.code);
            // If the real message is shorter than the expected start, substr returns what there is
            // and the comparison fails without throwing.
            const std::u16string shown = c.messageIsPrefix ? e.GetMessage().substr(0, c.message.size()) : e.GetMessage();
            EXPECT_EQ(QVCore::ToUtf8(shown), QVCore::ToUtf8(c.message)) << QVCore::ToUtf8(e.GetMessage());
            if (c.kind == Kind::Argument || c.kind == Kind::OutOfRange) {
                // Serves both kinds, since the out-of-range exception is also an argument
                // exception. An exception of some other type makes this cast throw std::bad_cast.
                const auto& a = dynamic_cast<const QVCore::CArgumentException&>(e);
                EXPECT_EQ(QVCore::ToUtf8(a.GetParamName()), c.kind == Kind::Argument ? "m_patchContentBuf"
                                                                                      : "prePatchedBuffer");
            }
            // In this table code 2 marks the errors raised from the status callback, so the
            // function name is checked for those rows only.
            if (c.code == 2) {
                EXPECT_EQ(QVCore::ToUtf8(e.GetFunction()),
                          "fileSynchronization::CBufferPatcher::impl::RtPatchApplyStatusCallback");
            }
            EXPECT_EQ(QVCore::ToUtf8(e.GetSourceFile()), "src/patching/BufferPatcher.cpp");
        }
        EXPECT_TRUE(raised) << "no exception";
        const ChannelCounts after = ChannelCounts::Now();
        EXPECT_EQ(after.opened - before.opened, c.opens);
        EXPECT_EQ(after.closed - before.closed, c.opens);
    }
}

TEST(BufferPatcher, AppliesOnceAndClosesOnDestructionWhenNeverApplied)
{
    const Fixture f;
    const ChannelCounts before = ChannelCounts::Now();
    {
        CBufferPatcher patcher(f.patch);
        EXPECT_TRUE(patcher.ApplyPatches(f.oldBytes) == f.newBytes);
        // A patcher is good for one apply; a second call is refused even with the same valid
        // input.
        EXPECT_THROW(patcher.ApplyPatches(f.oldBytes), QVCore::CInvalidOperationException);
    }
    { CBufferPatcher unused(f.patch); }
    const ChannelCounts after = ChannelCounts::Now();
    // One channel for each patcher. The unused one counts too, so the constructor opens the
    // channel and the destructor closes it if nothing was applied. The refused second apply opens
    // none.
    EXPECT_EQ(after.opened - before.opened, 2u);
    EXPECT_EQ(after.closed - before.closed, 2u);
}

TEST(BufferPatcher, WithoutTheSettingLoadsTheEngineBesideTheBinaryHoldingThePatcher)
{
    // Here the patcher is linked into the test program, so "beside" is the program's folder.
    const char* engine = std::getenv("QV_PATCH_APPLY_LIBRARY");
    ASSERT_NE(engine, nullptr);
    const std::filesystem::path beside =
        std::filesystem::read_symlink("/proc/self/exe").parent_path() / "libQVPatchApply.so";
    // Removes a copy that an interrupted run may have left, which would let the first attempt
    // below succeed. Removing a file that does not exist is not an error.
    std::filesystem::remove(beside);
    const Fixture f;
    ScopedEnv unset("QV_PATCH_APPLY_LIBRARY", nullptr);
    try {
        CBufferPatcher patcher(f.patch);
        ADD_FAILURE() << "loaded an engine that is not there";
    } catch (const QVWin32::CWin32Exception& e) {
        EXPECT_EQ(QVCore::ToUtf8(e.GetMessage()), "Required file expapply.dll not found");
    }
    // Only now is there an engine beside the program. The second attempt also shows that an
    // earlier failed load does not stop a later one in the same process.
    std::filesystem::copy_file(engine, beside);
    {
        CBufferPatcher patcher(f.patch);
        EXPECT_TRUE(patcher.ApplyPatches(f.oldBytes) == f.newBytes);
    }
    std::filesystem::remove(beside);
}

TEST(BufferPatcher, PartSizedOldAndNewRoundTrip)
{
    // Sizes past every internal chunk and buffer boundary, below the part limit.
    std::vector<uint8_t> oldBytes = QVTest::ReadFile("/usr/bin/ctest");
    std::vector<uint8_t> newBytes = oldBytes;
    // Inserts 895000 bytes at offset 1000. They are taken from oldBytes because iterators into
    // newBytes would become invalid during the insertion. The program must be at least 900000
    // bytes long.
    newBytes.insert(newBytes.begin() + 1000, oldBytes.begin() + 5000, oldBytes.begin() + 900000);
    // Drops 200000 bytes but keeps the last 100000, so the new file ends like the old one and is
    // 695000 bytes longer.
    newBytes.erase(newBytes.end() - 300000, newBytes.end() - 100000);
    CBufferPatcher patcher(MakePatch(oldBytes, newBytes, 1));
    EXPECT_TRUE(patcher.ApplyPatches(oldBytes) == newBytes);
}

} // namespace
