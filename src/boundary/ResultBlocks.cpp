/*
 * Turns library results into single blocks of memory for hosts. A size function adds up header,
 * items and strings with CSize, Allocate gets that many bytes through the process-wide
 * g_allocator, and the writer fills them, with CStringArea packing the strings behind the items.
 * The size function and its writer must change together: a string written but not counted would
 * run past the end. The pointers inside a block lead into that same block, so it cannot be moved
 * by copying its bytes.
 */
#include "boundary/ResultBlocks.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace QVBoundary {
namespace {

using manifestSynchronization::QVLocalFileSyncInfo;
using manifestSynchronization::QVManifestComponentDesc;

// Must stay with malloc, because QVLocalFree passes the blocks to std::free.
void* DefaultAllocate(size_t size) { return std::malloc(size); }

// Atomic, so it can be exchanged while another thread is writing a block.
std::atomic<BlockAllocator> g_allocator{&DefaultAllocate};

// Sizes saturate at SIZE_MAX, which no allocation satisfies.
class CSize {
public:
    explicit CSize(size_t start) : m_value(start) {}
    CSize& Add(size_t bytes)
    {
        // On overflow the builtin stores the wrapped sum, which is replaced at once. The maximum
        // then sticks: adding anything more overflows again, and adding zero changes nothing.
        if (__builtin_add_overflow(m_value, bytes, &m_value))
            m_value = SIZE_MAX;
        return *this;
    }
    CSize& AddTimes(size_t count, size_t each)
    {
        size_t product = 0;
        if (__builtin_mul_overflow(count, each, &product))
            product = SIZE_MAX;
        // A saturated product stays saturated here, whatever the sum so far.
        return Add(product);
    }
    // Bytes of a NUL-terminated UTF-16 copy.
    CSize& AddString(const std::u16string& s) { return AddTimes(s.size() + 1, sizeof(char16_t)); }
    size_t Value() const { return m_value; }

private:
    size_t m_value;
};

// Lays strings down one after another from a start address, each with its terminator.
class CStringArea {
public:
    explicit CStringArea(unsigned char* start) : m_next(start) {}
    // For "ab" this copies 4 bytes, writes a 2-byte terminator and moves on by 6. An empty string
    // still takes 2 bytes and gets an address of its own. Each step is an even number of bytes, so
    // an aligned start keeps the later strings aligned.
    char16_t* Put(const std::u16string& s)
    {
        char16_t* at = reinterpret_cast<char16_t*>(m_next);
        std::memcpy(m_next, s.data(), s.size() * sizeof(char16_t));
        std::memset(m_next + s.size() * sizeof(char16_t), 0, sizeof(char16_t));
        m_next += (s.size() + 1) * sizeof(char16_t);
        return at;
    }

private:
    unsigned char* m_next;
};

unsigned char* Allocate(size_t size)
{
    // Stops an overflowed size before it reaches the allocator, which may be one put in by a test.
    // Memory that does come back is not cleared, so writers must set each field.
    if (size == SIZE_MAX)
        return nullptr;
    return static_cast<unsigned char*>(g_allocator.load()(size));
}

} // namespace

BlockAllocator SetResultBlockAllocator(BlockAllocator allocator) noexcept
{
    // Null puts malloc back.
    return g_allocator.exchange(allocator ? allocator : &DefaultAllocate);
}

// One component "app.qvc" with identifier "app" takes 16 for the header, 16 for the item, 16 and 8
// for the strings: 56 bytes.
size_t ManifestComponentDescBlockSize(const std::vector<QVManifestComponentDesc>& components)
{
    CSize size(sizeof(ManifestComponentDescBlock));
    size.AddTimes(components.size(), sizeof(ManifestComponentDescItem));
    for (const auto& c : components)
        size.AddString(c.Name).AddString(c.Identifier);
    return size.Value();
}

size_t LocalFileSyncInfoBlockSize(const QVLocalFileSyncInfo& info)
{
    CSize size(sizeof(LocalFileSyncInfoBlock));
    size.AddTimes(info.DiffFiles.size(), sizeof(DiffFileDescItem));
    size.AddString(info.DownloadUri);
    for (const auto& d : info.DiffFiles)
        size.AddString(d.Uri);
    return size.Value();
}

// There is no header to count, so an empty list gives 0, for which malloc may return null.
// QVSelectedDeltaDownloadUris passes at least one URI.
size_t UriBlockSize(const std::vector<std::u16string>& uris)
{
    CSize size(0);
    size.AddTimes(uris.size(), sizeof(UriBlockEntry));
    for (const auto& u : uris)
        size.AddString(u);
    return size.Value();
}

ManifestComponentDescBlock* WriteManifestComponentDescBlock(const std::vector<QVManifestComponentDesc>& components)
{
    unsigned char* memory = Allocate(ManifestComponentDescBlockSize(components));
    if (!memory)
        return nullptr;
    auto* block = reinterpret_cast<ManifestComponentDescBlock*>(memory);
    auto* items = reinterpret_cast<ManifestComponentDescItem*>(memory + sizeof(ManifestComponentDescBlock));
    block->Count = components.size();
    block->Items = items;
    // Strings begin right after the last item. With no components, Items still points just past
    // the header and Count is 0.
    CStringArea strings(reinterpret_cast<unsigned char*>(items + components.size()));
    for (size_t i = 0; i < components.size(); ++i) {
        items[i].Name = strings.Put(components[i].Name);
        items[i].Identifier = strings.Put(components[i].Identifier);
    }
    return block;
}

LocalFileSyncInfoBlock* WriteLocalFileSyncInfoBlock(const QVLocalFileSyncInfo& info)
{
    unsigned char* memory = Allocate(LocalFileSyncInfoBlockSize(info));
    if (!memory)
        return nullptr;
    auto* block = reinterpret_cast<LocalFileSyncInfoBlock*>(memory);
    auto* items = reinterpret_cast<DiffFileDescItem*>(memory + sizeof(LocalFileSyncInfoBlock));
    // The reserved bytes are zeroed so that no heap contents reach the host.
    std::memset(block, 0, sizeof(LocalFileSyncInfoBlock));
    block->IsCurrent = info.IsCurrent ? 1 : 0;
    block->WholeFileDownloadSize = info.WholeFileDownloadSize;
    block->DiffFileDownloadsSize = info.DiffFileDownloadsSize;
    block->DiffFileCount = info.DiffFiles.size();
    block->DiffFiles = items;
    CStringArea strings(reinterpret_cast<unsigned char*>(items + info.DiffFiles.size()));
    // The whole-file URI is laid down ahead of the diff URIs.
    block->DownloadUri = strings.Put(info.DownloadUri);
    for (size_t i = 0; i < info.DiffFiles.size(); ++i) {
        items[i].Uri = strings.Put(info.DiffFiles[i].Uri);
        items[i].Size = info.DiffFiles[i].Size;
    }
    return block;
}

// The entries themselves start the block, so the count has to reach the host separately.
UriBlockEntry* WriteUriBlock(const std::vector<std::u16string>& uris)
{
    unsigned char* memory = Allocate(UriBlockSize(uris));
    if (!memory)
        return nullptr;
    auto* entries = reinterpret_cast<UriBlockEntry*>(memory);
    CStringArea strings(memory + uris.size() * sizeof(UriBlockEntry));
    for (size_t i = 0; i < uris.size(); ++i)
        entries[i] = strings.Put(uris[i]);
    return entries;
}

size_t ManifestSignatureBlockSize(const fileSynchronization::ManifestSignatureInfo& info)
{
    return CSize(sizeof(QVManifestSignatureBlock)).AddString(info.signer).AddString(info.message).Value();
}

QVManifestSignatureBlock* WriteManifestSignatureBlock(const fileSynchronization::ManifestSignatureInfo& info)
{
    unsigned char* memory = Allocate(ManifestSignatureBlockSize(info));
    if (!memory)
        return nullptr;
    // Counts whole seconds from 1970; one second before the epoch gives -1.
    auto unixSeconds = [](const QVCore::CDateTime& t) {
        return (t.Ticks() - QVCore::CDateTime::UnixEpochTicks) / QVCore::CDateTime::TicksPerSecond;
    };
    auto* block = reinterpret_cast<QVManifestSignatureBlock*>(memory);
    // The plain cast rests on the static_asserts in QVManifestSignature.cpp.
    block->Status = static_cast<QVManifestSignatureStatus>(info.status);
    block->HasSigningTime = info.signingTime ? 1 : 0;
    block->HasExpires = info.expires ? 1 : 0;
    // Zero is also a real time, the epoch itself, so the Has flags are what marks a time as
    // absent.
    block->SigningTime = info.signingTime ? unixSeconds(*info.signingTime) : 0;
    block->Expires = info.expires ? unixSeconds(*info.expires) : 0;
    CStringArea strings(memory + sizeof(QVManifestSignatureBlock));
    block->Signer = strings.Put(info.signer);
    block->Message = strings.Put(info.message);
    return block;
}

} // namespace QVBoundary
