/*
 * Turns a map of keyed byte values into a stream header and back. Read checks the magic, then
 * takes four-byte entry heads, each giving a key and the length of the value behind it, until key
 * 0 ends the loop; Write walks the map and produces the same layout. Limits are enforced where
 * values enter: the value constructor caps one length, Add refuses key 0 and Read caps the sum, so
 * Write checks nothing itself.
 */
#include "encoded/BinaryHeader.h"

#include "core/base/ByteReader.h"
#include "core/base/Format.h"

#include <qvmanifestsync/core/Exception.h>

#include <cstring>

namespace QVSerialization {

namespace {

void SafeRead(QVCore::IO::CStream& stream, void* buffer, size_t count)
{
    // A partly filled buffer never reaches the parsing code: fewer bytes than asked for raise.
    if (stream.GreedyRead(buffer, count) != count)
        throw QVCore::CInvalidOperationException(u"Short read; unexpected EOF", QV_THROW_SITE);
}

void WriteEntryHead(QVCore::IO::CStream& stream, int16_t key, uint16_t length)
{
    // Shifting the unsigned copy gives the two's complement bytes, low byte first: key -2 is
    // 0xFFFE and is written as FE FF.
    const auto k = static_cast<uint16_t>(key);
    const uint8_t head[4] = {static_cast<uint8_t>(k), static_cast<uint8_t>(k >> 8), static_cast<uint8_t>(length),
                             static_cast<uint8_t>(length >> 8)};
    stream.Write(head, sizeof head);
}

} // namespace

CBinaryHeaderValue::CBinaryHeaderValue(int16_t key, std::span<const uint8_t> value)
    : CBinaryHeaderValue(key, CHeaderBytes(value.begin(), value.end()))
{
}

CBinaryHeaderValue::CBinaryHeaderValue(int16_t key, CHeaderBytes value) : m_key(key), m_value(std::move(value))
{
    // 65535 bytes pass and 65536 raise, which keeps the cast to uint16_t in Write lossless.
    if (m_value.size() > MaxLength)
        throw QVCore::CArgumentException(u"value", u"Length too long", QV_THROW_SITE);
}

CBinaryHeader CBinaryHeader::Read(QVCore::IO::CStream& stream)
{
    uint8_t magic[sizeof Magic];
    SafeRead(stream, magic, sizeof magic);
    if (std::memcmp(magic, Magic, sizeof Magic) != 0)
        throw QVCore::CInvalidOperationException(u"Wrong magic number found for CBinaryHeader", QV_THROW_SITE);

    CBinaryHeader header;
    size_t stored = 0;
    for (;;) {
        uint8_t head[4];
        SafeRead(stream, head, sizeof head);
        QVCore::CByteReader reader(head, sizeof head);
        int16_t key = 0;
        uint16_t unsafeLength = 0;
        reader.Read(key);
        reader.Read(unsafeLength);
        if (key == 0)
            break;
        if (header.Contains(key)) {
            // A repeated key: its bytes are read past, not kept.
            uint8_t skip[4096];
            // A length of 10000 is skipped in reads of 4096, 4096 and 1808 bytes.
            for (size_t left = unsafeLength; left > 0;) {
                const size_t n = left < sizeof skip ? left : sizeof skip;
                SafeRead(stream, skip, n);
                left -= n;
            }
            continue;
        }
        // Counted before the value is allocated, and for kept values only: sixteen of 65535 bytes
        // make 1048560, after which 16 more bytes fit but 17 raise.
        stored += unsafeLength;
        if (stored > MaxTotalValueBytes)
            throw QVCore::CInvalidOperationException(
                QVCore::Format(u"Binary header values exceed %Iu bytes", MaxTotalValueBytes), QV_THROW_SITE);
        CHeaderBytes value(unsafeLength);
        SafeRead(stream, value.data(), value.size());
        header.m_entries.emplace(key, CBinaryHeaderValue(key, std::move(value)));
    }
    return header;
}

void CBinaryHeader::Write(QVCore::IO::CStream& stream) const
{
    stream.Write(Magic, sizeof Magic);
    for (const auto& [key, entry] : m_entries) {
        const auto& value = entry.GetValue();
        WriteEntryHead(stream, key, static_cast<uint16_t>(value.size()));
        if (!value.empty())
            stream.Write(value.data(), value.size());
    }
    WriteEntryHead(stream, 0, 0);
}

void CBinaryHeader::Add(CBinaryHeaderValue value)
{
    if (value.GetKey() == 0)
        throw QVCore::CArgumentException(u"key", u"Key 0 ends the header and cannot hold a value", QV_THROW_SITE);
    m_entries.emplace(value.GetKey(), std::move(value));
}

const CHeaderBytes& CBinaryHeader::Get(int16_t key) const
{
    auto it = m_entries.find(key);
    if (it == m_entries.end())
        throw QVCore::CInvalidOperationException(QVCore::Format(u"Not found: %d", static_cast<int32_t>(key)), QV_THROW_SITE);
    // The reference points into the map, so it is good only while this header and its entry exist.
    return it->second.GetValue();
}

} // namespace QVSerialization
