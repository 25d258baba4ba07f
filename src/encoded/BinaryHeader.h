// The keyed header of encoded data: the magic "QVBHDR01", then entries of key (signed 16-bit,
// never 0), length (unsigned 16-bit) and value, ended by a key and a length of 0.
#pragma once

#include "core/crypto/SecureBytes.h"
#include "core/io/Stream.h"

#include <cstdint>
#include <map>
#include <span>

namespace QVSerialization {

// Values may be key material: their storage is zeroed before release.
using CHeaderBytes = QVCore::Security::Cryptography::CSecureBytes;

class CBinaryHeaderValue {
public:
    static constexpr size_t MaxLength = 65535;

    // A value longer than MaxLength raises CArgumentException ("value", "Length too long").
    CBinaryHeaderValue(int16_t key, std::span<const uint8_t> value);
    CBinaryHeaderValue(int16_t key, CHeaderBytes value);

    int16_t GetKey() const noexcept { return m_key; }
    const CHeaderBytes& GetValue() const noexcept { return m_value; }

private:
    int16_t m_key;
    CHeaderBytes m_value;
};

class CBinaryHeader {
public:
    static constexpr uint8_t Magic[8] = {'Q', 'V', 'B', 'H', 'D', 'R', '0', '1'};
    // The values of one header together; past it reading stops (no allocation follows the
    // lengths that a hostile header claims).
    static constexpr size_t MaxTotalValueBytes = 1 << 20;

    // Reads the magic, the entries and the terminator, leaving the stream on the first byte
    // after them. A repeated key keeps its first value.
    static CBinaryHeader Read(QVCore::IO::CStream& stream);
    // Writes the magic, the entries in ascending key order and the terminator.
    void Write(QVCore::IO::CStream& stream) const;

    // Keeps the first value of a key; key 0 is the terminator and raises CArgumentException.
    void Add(CBinaryHeaderValue value);
    bool Contains(int16_t key) const noexcept { return m_entries.count(key) != 0; }
    // The value, or CInvalidOperationException "Not found: %d".
    const CHeaderBytes& Get(int16_t key) const;
    const std::map<int16_t, CBinaryHeaderValue>& GetEntries() const noexcept { return m_entries; }

private:
    std::map<int16_t, CBinaryHeaderValue> m_entries;
};

} // namespace QVSerialization
