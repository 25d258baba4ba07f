// Encoded data: content compressed with raw deflate and enciphered with DES behind the
// "QVBHDR01" header that carries the version, key and IV; and the legacy form ("TRVXFM07"
// header or none) whose payload is a DES-enciphered cabinet.
#pragma once

#include "core/io/Stream.h"

#include <qvmanifestsync/core/Version.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace QVCore::IO::Compression {
class CDeflateStream;
}
namespace QVCore::Security::Cryptography {
class CCryptoStream;
}

namespace crypto {

// Header keys written by the encoder.
inline constexpr int16_t VersionKey = -1;
inline constexpr int16_t DesKeyKey = 102;
inline constexpr int16_t DesIVKey = 103;

// Content decoded into memory (a legacy payload, a cabinet's file) or read from a decoding
// stream stops here unless the caller sets another limit: the container part limit.
inline constexpr uint64_t MaxDecodedSize = 128ull << 20;

// The environment setting that holds the legacy pass phrase.
inline constexpr const char* LegacyPassphraseVariable = "QV_LEGACY_PASSPHRASE";

// What CompressAndEncode returns: content written into it is compressed and enciphered into the
// encoded stream. Close (or releasing the last reference) writes the compressor's end and the
// cipher's last block; Close raises what goes wrong, a release only traces it.
class CEncodeStream final : public QVCore::IO::CStream {
public:
    CEncodeStream(std::shared_ptr<QVCore::Security::Cryptography::CCryptoStream> cipher,
                  std::shared_ptr<QVCore::IO::Compression::CDeflateStream> deflate);
    ~CEncodeStream() override;

    size_t Read(void* buffer, size_t count) override;
    void Write(const void* buffer, size_t count) override;
    int64_t Seek(int64_t offset, QVCore::IO::SeekOrigin origin) override;
    int64_t GetPosition() const override;
    int64_t GetLength() const override;
    bool CanRead() const override { return false; }
    bool CanWrite() const override { return !m_closed; }
    bool CanSeek() const override { return false; }
    void Flush() override {}

    void Close();

private:
    std::shared_ptr<QVCore::Security::Cryptography::CCryptoStream> m_cipher;
    std::shared_ptr<QVCore::IO::Compression::CDeflateStream> m_deflate;
    bool m_closed = false;
};

// Writes the header into encoded at once and returns the stream that takes the content. With a
// non-empty salt (8 bytes) the salt is both DES key and IV, so that the same content, version and
// salt always encode to the same bytes; with an empty salt a random key and IV are used.
std::shared_ptr<CEncodeStream> CompressAndEncode(std::shared_ptr<QVCore::IO::CStream> encoded,
                                                 const QVCore::CVersion& version, const std::vector<uint8_t>& salt);

// A stream that yields the content of encoded data (current or legacy form). The current form
// is decoded as it is read, in fixed-size chunks; more than maxContentSize bytes of content raise
// CInvalidOperationException.
std::shared_ptr<QVCore::IO::CStream> DecodeAndExpand(std::shared_ptr<QVCore::IO::CStream> encoded,
                                                     uint64_t maxContentSize = MaxDecodedSize);

// True and the version for an encoded file; false when it starts with neither magic.
bool GetEncodedFileVersion(const std::u16string& path, QVCore::CVersion& version);

// Deciphers a legacy payload in place and shrinks it to the plain text (a cabinet).
void DecrBuf(std::vector<uint8_t>& buffer);

// The legacy 24-byte header: raises CArgumentException ("buffer", "Invalid data") unless it
// holds "TRVXFM07", header size 24, 1 and 0; gives its version.
QVCore::CVersion CheckBinaryDataHeader(const uint8_t* buffer, size_t size);

} // namespace crypto
