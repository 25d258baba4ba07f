// The library's own OpenSSL context (internal to src/core/crypto and its neighbours in core).
#pragma once

#include <qvmanifestsync/core/Exception.h>

#include <openssl/types.h>

#include <cstdint>
#include <string_view>

namespace QVCore::Security::Cryptography::detail {

// The library context with the default provider; loaded once, lives for the process.
OSSL_LIB_CTX* LibraryContext();
// The same context with the legacy provider loaded as well (DES); raises CNotSupportedException
// when the legacy provider cannot be loaded.
OSSL_LIB_CTX* LegacyContext();

// CryptoAPI's NTE_BAD_DATA: what a decryptor raises for a bad last block or padding.
inline constexpr int32_t NteBadData = static_cast<int32_t>(0x80090005u);

// Raises CInvalidOperationException with the operation's name and OpenSSL's first queued error,
// and clears the error queue.
[[noreturn]] void ThrowOpenSslError(std::u16string_view operation, CThrowSite site);

} // namespace QVCore::Security::Cryptography::detail
