// The result blocks handed to hosts: each one malloc block holding its header, its items and its
// strings, laid out as the C header describes, freed by the host with one QVLocalFree.
#pragma once

#include <qvmanifestsync/ManifestSignature.h>
#include <qvmanifestsync/ManifestSynchronizer.h>
#include <qvmanifestsync/qvmanifestsync.h>

#include <cstddef>
#include <string>
#include <vector>

namespace QVBoundary {

using BlockAllocator = void* (*)(size_t size);

// The allocator every block writer uses: malloc, unless a test puts a failing one in place.
// Returns the previous one.
BlockAllocator SetResultBlockAllocator(BlockAllocator allocator) noexcept;

// Each writer computes the exact size, allocates once and fills the block; null when the
// allocation fails (or the size would not fit in size_t).
ManifestComponentDescBlock* WriteManifestComponentDescBlock(
    const std::vector<manifestSynchronization::QVManifestComponentDesc>& components);
LocalFileSyncInfoBlock* WriteLocalFileSyncInfoBlock(const manifestSynchronization::QVLocalFileSyncInfo& info);
UriBlockEntry* WriteUriBlock(const std::vector<std::u16string>& uris);

// The exact sizes, for the writers and their tests.
size_t ManifestComponentDescBlockSize(const std::vector<manifestSynchronization::QVManifestComponentDesc>& components);
size_t LocalFileSyncInfoBlockSize(const manifestSynchronization::QVLocalFileSyncInfo& info);
size_t UriBlockSize(const std::vector<std::u16string>& uris);

QVManifestSignatureBlock* WriteManifestSignatureBlock(const fileSynchronization::ManifestSignatureInfo& info);
size_t ManifestSignatureBlockSize(const fileSynchronization::ManifestSignatureInfo& info);

} // namespace QVBoundary
