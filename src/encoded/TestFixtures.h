// Test fixtures for encoded data, made with outside tools (gcab, the openssl command line) so
// that the library is checked against peers rather than against itself. Test code only.
#pragma once

#include "testsupport/TestSupport.h"

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace QVEncodedTest {

using QVTest::Hex;

inline std::vector<uint8_t> FromHex(const std::string& hex)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline bool HaveTools()
{
    return QVTest::HaveTool("openssl") && QVTest::HaveTool("gcab") && QVTest::HaveTool("python3");
}

struct CabFile {
    std::string name;
    std::vector<uint8_t> bytes;
};

// A cabinet made by gcab from the given files, in that order; zip chooses MSZIP compression.
inline std::vector<uint8_t> MakeCabinet(const QVTest::TempDir& dir, const std::vector<CabFile>& files, bool zip)
{
    std::string names;
    for (const auto& f : files) {
        QVTest::WriteFile(dir / f.name, f.bytes);
        names += " " + QVTest::Quote(f.name);
    }
    const auto cab = dir / "made.cab";
    std::filesystem::remove(cab);
    auto r = QVTest::Run("cd " + QVTest::Quote(dir.Path()) + " && gcab -c -n " + (zip ? "-z " : "") +
                         QVTest::Quote(cab) + names);
    if (r.exitCode != 0)
        throw std::runtime_error("gcab failed: " + r.output);
    return QVTest::ReadFile(cab);
}

// DES-CBC with PKCS#7 padding by the openssl command line.
inline std::vector<uint8_t> OpensslDes(const QVTest::TempDir& dir, const std::vector<uint8_t>& key,
                                       const std::vector<uint8_t>& iv, const std::vector<uint8_t>& in, bool decrypt)
{
    QVTest::WriteFile(dir / "des.in", in);
    auto r = QVTest::Run(std::string("openssl enc ") + (decrypt ? "-d " : "") +
                         "-des-cbc -provider legacy -provider default -K " + Hex(key) + " -iv " + Hex(iv) + " -in " +
                         QVTest::Quote(dir / "des.in") + " -out " + QVTest::Quote(dir / "des.out"));
    if (r.exitCode != 0)
        throw std::runtime_error("openssl enc failed: " + r.output);
    return QVTest::ReadFile(dir / "des.out");
}

inline std::vector<uint8_t> OpensslMd5(const QVTest::TempDir& dir, const std::vector<uint8_t>& in)
{
    QVTest::WriteFile(dir / "md5.in", in);
    auto r = QVTest::Run("openssl dgst -md5 -r " + QVTest::Quote(dir / "md5.in"));
    if (r.exitCode != 0)
        throw std::runtime_error("openssl dgst failed: " + r.output);
    return FromHex(r.output.substr(0, 32));
}

// A 38-character pass phrase for the tests (legacy producers have their own).
inline const char* TestPassphrase()
{
    return "Test-pass-phrase-of-38-characters-0123";
}

// The legacy payload of plain text: DES-CBC under the first 8 bytes of MD5(pass phrase as
// UTF-16LE with a zero code unit, salt), IV zero; the 16-byte salt stands at offset 8 when the
// cipher text is one block, else at offset 16.
inline std::vector<uint8_t> LegacyPayload(const QVTest::TempDir& dir, const std::vector<uint8_t>& plain,
                                          const std::vector<uint8_t>& salt, const std::string& passphrase = TestPassphrase())
{
    std::vector<uint8_t> hashed;
    for (char c : passphrase) {
        hashed.push_back(static_cast<uint8_t>(c));
        hashed.push_back(0);
    }
    hashed.push_back(0);
    hashed.push_back(0);
    hashed.insert(hashed.end(), salt.begin(), salt.end());
    auto key = OpensslMd5(dir, hashed);
    key.resize(8);
    const auto cipher = OpensslDes(dir, key, std::vector<uint8_t>(8, 0), plain, false);
    const size_t at = cipher.size() == 8 ? 8 : 16;
    std::vector<uint8_t> payload(cipher.begin(), cipher.begin() + static_cast<ptrdiff_t>(std::min(at, cipher.size())));
    payload.insert(payload.end(), salt.begin(), salt.end());
    if (cipher.size() > at)
        payload.insert(payload.end(), cipher.begin() + static_cast<ptrdiff_t>(at), cipher.end());
    return payload;
}

// The legacy 24-byte header with a version; fields can be spoiled by the caller.
inline std::vector<uint8_t> LegacyHeader(uint16_t major, uint16_t minor, uint16_t build, uint16_t revision)
{
    std::vector<uint8_t> h = {'T', 'R', 'V', 'X', 'F', 'M', '0', '7', 24, 0, 1, 0, 0, 0, 0, 0};
    for (uint16_t w : {major, minor, build, revision}) {
        h.push_back(static_cast<uint8_t>(w));
        h.push_back(static_cast<uint8_t>(w >> 8));
    }
    return h;
}

// Sets the legacy pass phrase for the life of the object.
class ScopedPassphrase {
public:
    explicit ScopedPassphrase(const char* value)
    {
        if (const char* old = std::getenv("QV_LEGACY_PASSPHRASE"))
            m_old = old, m_had = true;
        if (value)
            setenv("QV_LEGACY_PASSPHRASE", value, 1);
        else
            unsetenv("QV_LEGACY_PASSPHRASE");
    }
    ~ScopedPassphrase()
    {
        if (m_had)
            setenv("QV_LEGACY_PASSPHRASE", m_old.c_str(), 1);
        else
            unsetenv("QV_LEGACY_PASSPHRASE");
    }

private:
    std::string m_old;
    bool m_had = false;
};

} // namespace QVEncodedTest
