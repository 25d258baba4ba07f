// The block writers' exact sizes and layouts, and what the object and the flat function do when a
// block cannot be allocated. The C header is used here in its C form, as a C++ host may use it.
#define QVMANIFESTSYNC_CINTERFACE
#include <qvmanifestsync/qvmanifestsync.h>

#include "boundary/ResultBlocks.h"

#include "core/io/Stream.h"
#include "encoded/Encoding.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace {

using manifestSynchronization::DiffFileDesc;
using manifestSynchronization::QVLocalFileSyncInfo;
using manifestSynchronization::QVManifestComponentDesc;

// Holds the size of the latest request made through Recording. It is a plain global, so blocks
// must not be written from two threads at once in these tests.
size_t g_requested = 0;
// Still allocates with malloc, so the tests can free the blocks with QVLocalFree.
void* Recording(size_t size)
{
    g_requested = size;
    return std::malloc(size);
}
// Stands for memory running out, whatever the size.
void* Failing(size_t) { return nullptr; }

// Puts an allocator in place for the life of a test.
class AllocatorScope {
public:
    // The allocator is shared by the whole process, so the previous one is kept and put back by
    // the destructor. That also happens when a failed ASSERT returns from the test early.
    explicit AllocatorScope(QVBoundary::BlockAllocator allocator)
        : m_previous(QVBoundary::SetResultBlockAllocator(allocator))
    {
    }
    ~AllocatorScope() { QVBoundary::SetResultBlockAllocator(m_previous); }

private:
    QVBoundary::BlockAllocator m_previous;
};

// Bytes of a string with its terminator: "app" gives 2 * 4 = 8. It is counted apart from CSize, so
// a slip in either one shows as a mismatch.
size_t Units(const std::u16string& s) { return 2 * (s.size() + 1); }

// Walks each block from its first byte to its last and checks that header, items and strings
// follow one another without a gap.
TEST(ResultBlocks, ComponentBlocksHaveTheExactSizeAndLayout)
{
    // The last list mixes empty strings with non-ASCII text. Its strings take 4, 2, 2, 4, 16 and
    // 14 bytes, so with 16 for the header and 48 for the items the block has 106.
    const std::vector<std::vector<QVManifestComponentDesc>> lists = {
        {},
        {{u"app.qvc", u"app"}},
        {{u"a", u""}, {u"", u"k"}, {u"\u00e9t\u00e9.dat", u"summer"}},
    };
    AllocatorScope scope(&Recording);
    for (const auto& list : lists) {
        SCOPED_TRACE(list.size());
        // The header is a count and a pointer, each item two pointers, at 8 bytes apiece; the
        // numbers hold for 64-bit builds.
        size_t expected = 16 + 16 * list.size();
        for (const auto& c : list)
            expected += Units(c.Name) + Units(c.Identifier);
        ManifestComponentDescBlock* block = QVBoundary::WriteManifestComponentDescBlock(list);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(g_requested, expected);
        EXPECT_EQ(QVBoundary::ManifestComponentDescBlockSize(list), expected);
        auto* base = reinterpret_cast<unsigned char*>(block);
        EXPECT_EQ(block->Count, list.size());
        // Holds for the empty list as well, where Items points at the end of the block.
        EXPECT_EQ(reinterpret_cast<unsigned char*>(block->Items), base + 16);
        // Marks where the next string must begin. Moving it by each string's bytes, terminator
        // included, makes any padding or change of order fail.
        const unsigned char* next = base + 16 + 16 * list.size();
        for (size_t i = 0; i < list.size(); ++i) {
            EXPECT_EQ(reinterpret_cast<const unsigned char*>(block->Items[i].Name), next);
            EXPECT_EQ(std::u16string(block->Items[i].Name), list[i].Name);
            next += Units(list[i].Name);
            EXPECT_EQ(reinterpret_cast<const unsigned char*>(block->Items[i].Identifier), next);
            EXPECT_EQ(std::u16string(block->Items[i].Identifier), list[i].Identifier);
            next += Units(list[i].Identifier);
        }
        // Ending exactly here shows that no bytes were requested in excess.
        EXPECT_EQ(next, base + expected);
        QVLocalFree(block);
    }
}

// Does the same walk for a file without diffs and for one with two.
TEST(ResultBlocks, SyncInfoBlocksHaveTheExactSizeAndLayout)
{
    QVLocalFileSyncInfo none;
    none.DownloadUri = u"https://cdn.example.com/full/app.qvc";
    none.WholeFileDownloadSize = 4096;
    QVLocalFileSyncInfo chain = none;
    chain.IsCurrent = true;
    // The second size needs more than 32 bits, so a field cut down to 32 would change both it and
    // the total.
    chain.DiffFiles = {{u"https://cdn.example.com/d/1.dlt", 10}, {u"https://cdn.example.com/d/22.dlt", 0xFFFFFFFF01ull}};
    chain.DiffFileDownloadsSize = 10 + 0xFFFFFFFF01ull;

    AllocatorScope scope(&Recording);
    for (const QVLocalFileSyncInfo* info : {&none, &chain}) {
        // Five 8-byte fields make 40 bytes, and the 2-byte flag with its padding makes up the 48.
        size_t expected = 48 + 16 * info->DiffFiles.size() + Units(info->DownloadUri);
        for (const auto& d : info->DiffFiles)
            expected += Units(d.Uri);
        LocalFileSyncInfoBlock* block = QVBoundary::WriteLocalFileSyncInfoBlock(*info);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(g_requested, expected);
        auto* base = reinterpret_cast<unsigned char*>(block);
        // Starts with both bytes set, then reads the flag as raw bytes from offset 0. This pins
        // its place and its width, not just the value seen through the struct.
        uint16_t current = 0xFFFF;
        std::memcpy(&current, base, 2);
        EXPECT_EQ(current, info->IsCurrent ? 1 : 0);
        EXPECT_EQ(block->WholeFileDownloadSize, info->WholeFileDownloadSize);
        EXPECT_EQ(block->DiffFileDownloadsSize, info->DiffFileDownloadsSize);
        EXPECT_EQ(block->DiffFileCount, info->DiffFiles.size());
        EXPECT_EQ(reinterpret_cast<unsigned char*>(block->DiffFiles), base + 48);
        const unsigned char* next = base + 48 + 16 * info->DiffFiles.size();
        // The download URI comes first in the string area, ahead of the diff URIs.
        EXPECT_EQ(reinterpret_cast<const unsigned char*>(block->DownloadUri), next);
        EXPECT_EQ(std::u16string(block->DownloadUri), info->DownloadUri);
        next += Units(info->DownloadUri);
        for (size_t i = 0; i < info->DiffFiles.size(); ++i) {
            EXPECT_EQ(reinterpret_cast<const unsigned char*>(block->DiffFiles[i].Uri), next);
            EXPECT_EQ(std::u16string(block->DiffFiles[i].Uri), info->DiffFiles[i].Uri);
            EXPECT_EQ(block->DiffFiles[i].Size, info->DiffFiles[i].Size);
            next += Units(info->DiffFiles[i].Uri);
        }
        EXPECT_EQ(next, base + expected);
        QVLocalFree(block);
    }
}

TEST(ResultBlocks, UriBlocksHaveTheExactSizeAndLayout)
{
    const std::vector<std::u16string> uris = {u"https://a/1", u"https://b/22", u"https://c/333"};
    AllocatorScope scope(&Recording);
    UriBlockEntry* block = QVBoundary::WriteUriBlock(uris);
    ASSERT_NE(block, nullptr);
    // Three pointers of 8 bytes and no header. The strings take 24, 26 and 28 bytes, so the block
    // has 102.
    size_t expected = 8 * uris.size();
    for (const auto& u : uris)
        expected += Units(u);
    EXPECT_EQ(g_requested, expected);
    // 24 is the three entries; the first string follows them directly.
    auto* next = reinterpret_cast<unsigned char*>(block) + 24;
    for (size_t i = 0; i < uris.size(); ++i) {
        EXPECT_EQ(reinterpret_cast<unsigned char*>(block[i]), next);
        EXPECT_EQ(std::u16string(block[i]), uris[i]);
        next += Units(uris[i]);
    }
    QVLocalFree(block);
    // Freeing null is allowed and returns null, like any other call.
    EXPECT_EQ(QVLocalFree(nullptr), nullptr);
}

// A stale encoded data file whose version starts no delta: the flat function's answer is the
// whole file, in a block.
class FailedAllocation : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto encoded = std::make_shared<QVCore::IO::CMemoryStream>();
        // Version 1.0 is what makes the file stale against the 2.0 in the manifest.
        auto stream = crypto::CompressAndEncode(encoded, QVCore::CVersion(1, 0), {});
        stream->Write("<data/>", 7);
        // The stream is closed before the buffer is read, so that the encoded data is complete.
        // The 7 above is the length of "<data/>".
        stream->Close();
        QVTest::WriteFile(dir / "data.dat", encoded->GetBuffer());
        QVTest::WriteFile(dir / "manifest.xml",
                          "<manifest schemaVersion=\"1.0\" timestamp=\"2026-12-01T00:00:00Z\"><files>"
                          "<file key=\"data\" name=\"data.dat\" type=\"CompressedXml\" version=\"2.0\" "
                          "dateTime=\"2026-12-01T00:00:00Z\" size=\"5\" downloadUri=\"https://cdn.example.com/data.dat\">"
                          "<deltas><delta fromVersion=\"1.5\" toVersion=\"2.0\" size=\"3\" "
                          "downloadUri=\"https://cdn.example.com/d/data_1.5_2.0.dlt\"/></deltas></file>"
                          "</files></manifest>");
    }
    QVTest::TempDir dir;
};

// Checks the object's methods: OUTOFMEMORY with a null out pointer while allocation fails, then a
// normal answer from the same object.
TEST_F(FailedAllocation, LeavesTheOutParameterNullAndTheObjectUsable)
{
    void* p = nullptr;
    ASSERT_EQ(CreateManifestSynchronizer(&IID_IManifestSynchronizer93, &p), QVMS_S_OK);
    // In the C form an interface is a struct with a vtbl pointer, so each call passes the object
    // itself as its first argument.
    auto* o = static_cast<IManifestSynchronizer93*>(p);
    const std::u16string local = dir.U16(), log = dir.U16("sync.log"), manifest = dir.U16("manifest.xml");
    // Filled by position: verbosity, log path, file count, size limit, local path.
    const ManifestSynchronizerConfigParams93 params = {15, log.c_str(), 1, 0, local.c_str()};
    ASSERT_EQ(o->vtbl->Initialize(o, &params, manifest.c_str()), QVMS_S_OK);
    {
        AllocatorScope scope(&Failing);
        // A non-null marker that is never dereferenced. Finding null afterwards proves that the
        // call stored it.
        auto* descriptors = reinterpret_cast<ManifestComponentDescBlock*>(0x5EA7);
        EXPECT_EQ(o->vtbl->GetManifestComponentDescriptors(o, &descriptors), QVMS_E_OUTOFMEMORY);
        EXPECT_EQ(descriptors, nullptr);
        auto* info = reinterpret_cast<LocalFileSyncInfoBlock*>(0x5EA7);
        // The null path is allowed and reaches the synchronizer as an empty string.
        EXPECT_EQ(o->vtbl->GetLocalFileSyncInfo(o, u"data", nullptr, &info), QVMS_E_OUTOFMEMORY);
        EXPECT_EQ(info, nullptr);
    }
    // The scope has ended, so malloc is back and the same request now succeeds.
    LocalFileSyncInfoBlock* info = nullptr;
    ASSERT_EQ(o->vtbl->GetLocalFileSyncInfo(o, u"data", nullptr, &info), QVMS_S_OK);
    ASSERT_NE(info, nullptr);
    // The file is at 1.0 and the manifest at 2.0.
    EXPECT_EQ(info->IsCurrent, 0);
    QVLocalFree(info);
    // The test took no further reference, so this one ends the object.
    EXPECT_EQ(o->vtbl->Release(o), 0u);
}

TEST_F(FailedAllocation, FlatFunctionStoresNullReturnsENOMEMAndLeavesCountAndResult)
{
    const std::u16string manifest = dir.U16("manifest.xml"), target = dir.U16("data.dat");
    UriBlockEntry* data = reinterpret_cast<UriBlockEntry*>(0x5EA7);
    // 99 and 77 are markers: the function must leave both alone when the allocation fails, though
    // it does store null in 'data'.
    uint64_t count = 99;
    DeltaResult result = 77;
    {
        AllocatorScope scope(&Failing);
        EXPECT_EQ(QVSelectedDeltaDownloadUris(u"data", manifest.c_str(), target.c_str(), &data, &count, &result),
                  static_cast<uint32_t>(ENOMEM));
    }
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(count, 99u);
    EXPECT_EQ(result, 77u);

    // The same variables are used again, so success must overwrite the markers.
    ASSERT_EQ(QVSelectedDeltaDownloadUris(u"data", manifest.c_str(), target.c_str(), &data, &count, &result), 0u);
    ASSERT_NE(data, nullptr);
    // No delta starts at 1.0, so the one entry is the full download URI.
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(result, DeltaResult_WholeFile);
    EXPECT_EQ(std::u16string(data[0]), u"https://cdn.example.com/data.dat");
    QVLocalFree(data);
}

// Covers a block with both times set and one with neither.
TEST(ResultBlocks, ManifestSignatureBlocksHaveTheExactSizeAndLayout)
{
    fileSynchronization::ManifestSignatureInfo info;
    info.status = fileSynchronization::ManifestSignatureStatus::Expired;
    info.signer = u"CN=Signer,O=Norvane";
    info.message = u"The manifest expired";
    info.signingTime = QVCore::CDateTime(2024, 5, 1, 10, 20, 30, QVCore::DateTimeKind::Utc);
    // One second before the epoch, so the expected value is -1 and a conversion that loses the
    // sign would fail.
    info.expires = QVCore::CDateTime(1969, 12, 31, 23, 59, 59, QVCore::DateTimeKind::Utc);
    AllocatorScope scope(&Recording);
    QVManifestSignatureBlock* block = QVBoundary::WriteManifestSignatureBlock(info);
    ASSERT_NE(block, nullptr);
    // Two times and two pointers take 32 bytes, which leaves 8 for the status and the flags. With
    // strings of 40 and 42 bytes the block has 122.
    EXPECT_EQ(g_requested, 40 + Units(info.signer) + Units(info.message));
    EXPECT_EQ(block->Status, QVManifestSignature_Expired);
    EXPECT_EQ(block->HasSigningTime, 1);
    EXPECT_EQ(block->SigningTime, 1714558830);
    EXPECT_EQ(block->HasExpires, 1);
    EXPECT_EQ(block->Expires, -1);
    // Signer points to const text, and reinterpret_cast cannot remove const, hence the inner cast.
    EXPECT_EQ(reinterpret_cast<unsigned char*>(const_cast<char16_t*>(block->Signer)),
              reinterpret_cast<unsigned char*>(block) + 40);
    EXPECT_EQ(std::u16string(block->Signer), info.signer);
    // Pointer arithmetic counts UTF-16 units here; the extra 1 is the signer's terminator.
    EXPECT_EQ(block->Message, block->Signer + info.signer.size() + 1);
    EXPECT_EQ(std::u16string(block->Message), info.message);
    QVLocalFree(block);

    // Neither time: both zero, flags clear.
    block = QVBoundary::WriteManifestSignatureBlock(fileSynchronization::ManifestSignatureInfo{});
    ASSERT_NE(block, nullptr);
    // A default-made info has the status NotSigned.
    EXPECT_EQ(block->Status, QVManifestSignature_NotSigned);
    // The sum is zero just when both flags are clear.
    EXPECT_EQ(block->HasSigningTime + block->HasExpires, 0);
    EXPECT_EQ(block->SigningTime | block->Expires, 0);
    // Two empty strings still take a 2-byte terminator each.
    EXPECT_EQ(g_requested, 40u + 4u);
    QVLocalFree(block);
}

TEST(ResultBlocks, ManifestSignatureFunctionStoresNullAndReturnsENOMEM)
{
    const auto manifest = QVTest::Bytes("<manifest/>");
    auto* block = reinterpret_cast<QVManifestSignatureBlock*>(0x5EA7);
    {
        AllocatorScope scope(&Failing);
        // A null signature of size zero passes the argument checks, so the ENOMEM comes from the
        // block and not from a refusal.
        EXPECT_EQ(QVVerifyManifestSignature(manifest.data(), manifest.size(), nullptr, 0, &block),
                  static_cast<uint32_t>(ENOMEM));
    }
    EXPECT_EQ(block, nullptr);
    // The same call with malloc back in place succeeds, and the missing signature is reported in
    // the block's status.
    ASSERT_EQ(QVVerifyManifestSignature(manifest.data(), manifest.size(), nullptr, 0, &block), 0u);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->Status, QVManifestSignature_NotSigned);
    QVLocalFree(block);
}

} // namespace
