/*
 * Turns content into encoded data and back. Encoding writes a header with version, key and IV,
 * then passes content through deflate into DES into the target; the returned stream must be closed
 * to complete the output. Decoding looks at the first eight bytes: the current form is unwound
 * lazily as the caller reads, while legacy data is loaded whole, deciphered by DecrBuf and
 * unpacked as a cabinet. The version can also be read from the header alone, and both header forms
 * build it through the same helper.
 */
#include "encoded/Encoding.h"

#include "core/base/ByteReader.h"
#include "core/base/Format.h"
#include "core/base/String.h"
#include "core/crypto/CryptoStream.h"
#include "core/crypto/DeflateStream.h"
#include "core/crypto/Hash.h"
#include "core/crypto/SymmetricAlgorithm.h"
#include "core/diag/LibraryTrace.h"
#include "encoded/BinaryHeader.h"
#include "encoded/Cabinet.h"

#include <qvmanifestsync/core/Exception.h>

#include <cstdlib>
#include <cstring>

namespace crypto {

using QVCore::CInvalidOperationException;
using QVCore::IO::CStream;
using QVCore::IO::SeekOrigin;
using QVCore::IO::Compression::CDeflateStream;
using QVCore::IO::Compression::CompressionMode;
using namespace QVCore::Security::Cryptography;

namespace {

constexpr uint8_t kLegacyMagic[8] = {'T', 'R', 'V', 'X', 'F', 'M', '0', '7'};
// 8 bytes of magic, 2 of header size, 2 holding 1, 4 holding 0 and four 2-byte version words: 8 +
// 2 + 2 + 4 + 8 = 24.
constexpr size_t kLegacyHeaderSize = 24;
constexpr size_t kSaltSize = 16;
// CryptoAPI's NTE_BAD_DATA.
constexpr int32_t kBadData = static_cast<int32_t>(0x80090005u);

// The site is made by the caller, so the exception names the function that found the bad data and
// not this helper.
[[noreturn]] void ThrowInvalidDataFormat(QVCore::CThrowSite site)
{
    throw CInvalidOperationException(u"Invalid data format", std::move(site));
}

// The version words of the header; build and revision may be -1 together, or revision alone,
// which is how a version of two or three parts is written.
QVCore::CVersion VersionFromWords(int32_t major, int32_t minor, int32_t build, int32_t revision)
{
    // Absent parts are validated as 0, because -1 marks absence and is not a number to check. The
    // words 1, 2, -1, -1 give 1.2, and 1, 2, 3, -1 give 1.2.3.
    if (build == -1 && revision == -1) {
        QVCore::CVersion::ValidateInternal(major, minor, 0, 0);
        return QVCore::CVersion(major, minor);
    }
    if (revision == -1 && build >= 0) {
        QVCore::CVersion::ValidateInternal(major, minor, build, 0);
        return QVCore::CVersion(major, minor, build);
    }
    // A build of -1 beside a real revision also ends up here and is validated as it stands.
    QVCore::CVersion::ValidateInternal(major, minor, build, revision);
    return QVCore::CVersion(major, minor, build, revision);
}

// The pass phrase as CryptoAPI hashed it: UTF-16LE code units and one zero code unit.
CSecureBytes LegacyPassphraseBytes()
{
    const char* value = std::getenv(LegacyPassphraseVariable);
    if (!value) {
        QV_TRACE(QVTrace::Core(), QVCore::Diagnostics::TraceEventType::Error,
                 u"Legacy encoded data needs the pass phrase setting %S, which is not set.", LegacyPassphraseVariable);
        ThrowInvalidDataFormat(QV_THROW_SITE);
    }
    std::u16string text = QVCore::FromUtf8(value);
    CSecureBytes bytes;
    // Room for the code units and the closing zero unit, so the loop does not reallocate. "ab"
    // becomes 61 00 62 00 00 00.
    bytes.reserve((text.size() + 1) * 2);
    for (char16_t c : text) {
        bytes.push_back(static_cast<uint8_t>(c));
        bytes.push_back(static_cast<uint8_t>(c >> 8));
    }
    // The zero unit is part of what gets hashed; without it the digest, and so the DES key, would
    // differ.
    bytes.push_back(0);
    bytes.push_back(0);
    // Clears the wide copy before its memory is released. It has to follow the loop that reads it.
    QVCore::SecureZero(text.data(), text.size() * sizeof(char16_t));
    return bytes;
}

} // namespace

CEncodeStream::CEncodeStream(std::shared_ptr<CCryptoStream> cipher, std::shared_ptr<CDeflateStream> deflate)
    : m_cipher(std::move(cipher)), m_deflate(std::move(deflate))
{
}

CEncodeStream::~CEncodeStream()
{
    // A stream dropped without Close is completed here. Exceptions are caught and traced because
    // one that left a destructor would end the process; callers who must know about a failure call
    // Close themselves.
    if (!m_closed) {
        try {
            Close();
        } catch (const QVCore::CException& e) {
            QV_TRACE(QVTrace::Core(), QVCore::Diagnostics::TraceEventType::Error, u"%s", e.GetFullMessage());
        } catch (const std::exception& e) {
            QV_TRACE(QVTrace::Core(), QVCore::Diagnostics::TraceEventType::Error, u"%S", e.what());
        }
    }
}

void CEncodeStream::Close()
{
    if (m_closed)
        return;
    // Set before the finishing steps, so that after one of them throws neither a second Close nor
    // the destructor tries to finish the half-written data again.
    m_closed = true;
    // Finish pushes the last compressed bytes into the cipher, so it must run before the cipher
    // pads and writes its final block.
    m_deflate->Finish();
    m_cipher->FlushFinalBlock();
}

size_t CEncodeStream::Read(void*, size_t)
{
    throw QVCore::CNotSupportedException(u"Stream does not support reading.", QV_THROW_SITE);
}

void CEncodeStream::Write(const void* buffer, size_t count)
{
    // Once closed, the final cipher block is out and nothing can be appended to it.
    if (m_closed)
        throw CInvalidOperationException(u"The encoded stream has been closed.", QV_THROW_SITE);
    m_deflate->Write(buffer, count);
}

int64_t CEncodeStream::Seek(int64_t, SeekOrigin)
{
    throw QVCore::CNotSupportedException(u"Stream does not support seeking.", QV_THROW_SITE);
}

int64_t CEncodeStream::GetPosition() const
{
    return m_deflate->GetPosition();
}

int64_t CEncodeStream::GetLength() const
{
    throw QVCore::CNotSupportedException(u"Stream does not support seeking.", QV_THROW_SITE);
}

std::shared_ptr<CEncodeStream> CompressAndEncode(std::shared_ptr<CStream> encoded, const QVCore::CVersion& version,
                                                 const std::vector<uint8_t>& salt)
{
    if (!encoded)
        throw QVCore::CArgumentException(u"encoded", u"Stream cannot be empty", QV_THROW_SITE);
    CDes des;
    // With no salt, des keeps the key and IV it provides itself. Either way they are read back
    // into the header below, which is where the decoder finds them.
    if (!salt.empty()) {
        des.SetIV(salt);
        des.SetKey(salt);
    }

    QVSerialization::CHeaderBytes versionBytes;
    // Each part becomes four bytes, lowest first, 16 in all, the size GetEncodedFileVersion
    // insists on. A part of 258 is stored as 02 01 00 00, and an absent part of -1 as FF FF FF FF.
    for (int32_t word : {version.Major(), version.Minor(), version.Build(), version.Revision()}) {
        const auto w = static_cast<uint32_t>(word);
        for (int shift = 0; shift < 32; shift += 8)
            versionBytes.push_back(static_cast<uint8_t>(w >> shift));
    }
    QVSerialization::CBinaryHeader header;
    header.Add(QVSerialization::CBinaryHeaderValue(VersionKey, std::move(versionBytes)));
    header.Add(QVSerialization::CBinaryHeaderValue(DesKeyKey, des.GetKey()));
    header.Add(QVSerialization::CBinaryHeaderValue(DesIVKey, des.GetIV()));
    // The header goes to the target directly, before the cipher exists, because the decoder must
    // read the key from it in the clear.
    header.Write(*encoded);

    // Content flows through deflate, then the cipher, then into encoded. Compression has to come
    // first, since enciphered bytes hardly compress.
    auto cipher = std::make_shared<CCryptoStream>(encoded, des.CreateEncryptor(), CryptoStreamMode::Write);
    auto deflate = std::make_shared<CDeflateStream>(cipher, CompressionMode::Compress);
    return std::make_shared<CEncodeStream>(std::move(cipher), std::move(deflate));
}

std::shared_ptr<CStream> DecodeAndExpand(std::shared_ptr<CStream> encoded, uint64_t maxContentSize)
{
    if (!encoded)
        throw QVCore::CArgumentException(u"encoded", u"Stream cannot be empty", QV_THROW_SITE);

    uint8_t magic[8];
    const size_t got = encoded->GreedyRead(magic, sizeof magic);
    uint64_t unsafePayloadSize;
    if (got == sizeof magic) {
        // Both header readers expect the magic again, and a headerless payload starts with these
        // bytes. The rewind goes to position 0, so the data must begin there in a seekable stream.
        encoded->Seek(0, SeekOrigin::Begin);
        if (std::memcmp(magic, QVSerialization::CBinaryHeader::Magic, sizeof magic) == 0) {
            const auto header = QVSerialization::CBinaryHeader::Read(*encoded);
            CDes des;
            des.SetKey(header.Get(DesKeyKey));
            des.SetIV(header.Get(DesIVKey));
            auto cipher = std::make_shared<CCryptoStream>(encoded, des.CreateDecryptor(), CryptoStreamMode::Read);
            // The content size is not known in advance, so the limit is passed on and applies
            // while the caller reads. The source stays in use by the returned stream.
            return std::make_shared<CDeflateStream>(std::move(cipher), CompressionMode::Decompress, maxContentSize);
        }
        const int64_t length = encoded->GetLength();
        if (std::memcmp(magic, kLegacyMagic, sizeof magic) == 0) {
            uint8_t legacyHeader[kLegacyHeaderSize];
            if (encoded->GreedyRead(legacyHeader, sizeof legacyHeader) != sizeof legacyHeader)
                ThrowInvalidDataFormat(QV_THROW_SITE);
            // Called for its checks only; the version it returns is not needed here.
            CheckBinaryDataHeader(legacyHeader, sizeof legacyHeader);
            // The header holds no payload size, so it follows from the stream's length: 4,120
            // bytes leave 4,096. The subtraction cannot wrap, because 24 bytes have just been
            // read.
            unsafePayloadSize = static_cast<uint64_t>(length) - kLegacyHeaderSize;
        } else {
            unsafePayloadSize = static_cast<uint64_t>(length);
        }
    } else {
        // Too short for any magic: taken as a headerless payload, which is too short as well.
        unsafePayloadSize = got;
    }

    // Checked before the allocation, so an oversized input does not claim the memory first.
    if (unsafePayloadSize > maxContentSize)
        throw CInvalidOperationException(QVCore::Format(u"Encoded data of %I64u bytes exceeds the limit of %I64u bytes",
                                                unsafePayloadSize, maxContentSize),
                                         QV_THROW_SITE);
    std::vector<uint8_t> payload(static_cast<size_t>(unsafePayloadSize));
    // Input under eight bytes is not read again; its few placeholder bytes fail the size check in
    // DecrBuf. Otherwise the buffer shrinks to what the stream delivered.
    if (got == sizeof magic)
        payload.resize(encoded->GreedyRead(payload.data(), payload.size()));
    DecrBuf(payload);
    std::vector<uint8_t> content;
    if (cab::ExtractFromCabinet(payload, content, maxContentSize) == 0)
        ThrowInvalidDataFormat(QV_THROW_SITE);
    return std::make_shared<QVCore::IO::CReadOnlySharedMemoryStream>(std::move(content));
}

void DecrBuf(std::vector<uint8_t>& buffer)
{
    const size_t n = buffer.size();
    // DES works on 8-byte blocks and the salt takes two of them, so the smallest payload is one
    // cipher block and the salt, 24 bytes.
    if (n % 8 != 0 || n < 24)
        ThrowInvalidDataFormat(QV_THROW_SITE);
    const CSecureBytes passphrase = LegacyPassphraseBytes();

    // The salt sits inside the cipher text, after its first 16 bytes, or after 8 when there is
    // only one block. With n = 40 the cipher text is bytes 0 to 15 and 32 to 39.
    const size_t saltOffset = n == 24 ? 8 : 16;
    CHashAlgorithm md5(CALG_MD5);
    md5.TransformBlock(passphrase.data(), passphrase.size());
    md5.TransformBlock(buffer.data() + saltOffset, kSaltSize);
    std::vector<uint8_t> digest = md5.TransformFinalBlock();
    // Only after hashing can the salt go. Removing it joins the two pieces of cipher text, which
    // must be contiguous for decryption. From here on a failure leaves the buffer without its
    // salt, so it cannot be passed in again.
    buffer.erase(buffer.begin() + static_cast<ptrdiff_t>(saltOffset),
                 buffer.begin() + static_cast<ptrdiff_t>(saltOffset + kSaltSize));

    // CryptDeriveKey's DES key from an MD5 hash is its first 8 bytes; the IV is all zeros.
    CDes des;
    des.SetKey(std::span<const uint8_t>(digest.data(), CDes::KeySize));
    QVCore::SecureZero(digest.data(), digest.size());
    const uint8_t zeroIv[CDes::BlockSize] = {};
    des.SetIV(zeroIv);
    auto decryptor = des.CreateDecryptor();

    const size_t cipherSize = buffer.size();
    std::vector<uint8_t> plain(cipherSize + CDes::BlockSize);
    size_t plainSize;
    try {
        plainSize = decryptor->TransformBlock(buffer.data(), cipherSize, plain.data());
        plainSize += decryptor->TransformFinalBlock(plain.data() + plainSize);
    } catch (const QVWin32::CWin32Exception& e) {
        // An error code of 0 is replaced, so that the exception carries a real failure code.
        throw QVWin32::CWin32Exception(e.GetErrorCode() ? e.GetErrorCode() : kBadData, u"", QV_THROW_SITE);
    }
    plain.resize(plainSize);
    buffer = std::move(plain);
}

QVCore::CVersion CheckBinaryDataHeader(const uint8_t* buffer, size_t size)
{
    QVCore::CByteReader reader(buffer, size);
    uint16_t headerSize = 0, one = 0, words[4] = {};
    uint32_t zero = 0;
    // Longer buffers are accepted and their extra bytes ignored.
    if (size < kLegacyHeaderSize)
        throw QVCore::CArgumentException(u"buffer", u"Invalid data", QV_THROW_SITE);
    if (std::memcmp(buffer, kLegacyMagic, sizeof kLegacyMagic) != 0)
        throw QVCore::CArgumentException(u"buffer", u"Invalid data", QV_THROW_SITE);
    reader.Skip(sizeof kLegacyMagic);
    if (!reader.Read(headerSize) || headerSize != kLegacyHeaderSize)
        throw QVCore::CArgumentException(u"buffer", u"Invalid data", QV_THROW_SITE);
    if (!reader.Read(one) || one != 1)
        throw QVCore::CArgumentException(u"buffer", u"Invalid data", QV_THROW_SITE);
    if (!reader.Read(zero) || zero != 0)
        throw QVCore::CArgumentException(u"buffer", u"Invalid data", QV_THROW_SITE);
    // These reads need no check: 16 of the 24 bytes are used, leaving exactly four words. Being
    // unsigned 16-bit values they are never -1, so a legacy version has four parts.
    for (auto& w : words)
        reader.Read(w);
    return VersionFromWords(words[0], words[1], words[2], words[3]);
}

bool GetEncodedFileVersion(const std::u16string& path, QVCore::CVersion& version)
{
    QVCore::IO::CFileStream file(path, QVCore::IO::FileMode::Open, QVCore::IO::FileAccess::Read);
    uint8_t magic[8];
    if (file.GreedyRead(magic, sizeof magic) != sizeof magic)
        return false;
    if (std::memcmp(magic, QVSerialization::CBinaryHeader::Magic, sizeof magic) == 0) {
        file.Seek(0, SeekOrigin::Begin);
        const auto header = QVSerialization::CBinaryHeader::Read(file);
        const auto& value = header.Get(VersionKey);
        // The reads below go unchecked, so the value must hold exactly four 32-bit words.
        if (value.size() != 16)
            ThrowInvalidDataFormat(QV_THROW_SITE);
        QVCore::CByteReader reader(value.data(), value.size());
        int32_t words[4] = {};
        for (auto& w : words)
            reader.Read(w);
        version = VersionFromWords(words[0], words[1], words[2], words[3]);
        return true;
    }
    if (std::memcmp(magic, kLegacyMagic, sizeof magic) == 0) {
        file.Seek(0, SeekOrigin::Begin);
        uint8_t legacyHeader[kLegacyHeaderSize] = {};
        // A file shorter than the header is refused, not read with zeros for its missing bytes.
        const size_t read = file.GreedyRead(legacyHeader, sizeof legacyHeader);
        version = CheckBinaryDataHeader(legacyHeader, read);
        return true;
    }
    // Headerless legacy data ends here as well, since it carries no version; the caller's version
    // is left as it was.
    return false;
}

} // namespace crypto
