// A test PKI made at run time with the openssl command line, Authenticode signing with
// osslsigncode, and a PKCS#9 timestamp server of the tests' own on 127.0.0.1.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace QVTest {

struct SigningIdentity {
    std::filesystem::path certificate; // the certificate
    std::filesystem::path chain;       // the certificate, then its issuers up to the root
    std::filesystem::path key;
};

class TestPki {
public:
    // Makes a root CA ("QV Test Root") valid from 2019 to 2040 and a second, untrusted one.
    explicit TestPki(const std::filesystem::path& dir);

    const std::filesystem::path& RootCertificate() const { return m_root.certificate; }
    // subject in openssl's /K=V form, kept in that order. Dates as YYYYMMDDHHMMSSZ.
    SigningIdentity Issue(const std::string& name, const std::string& subject, const std::string& notBefore,
                          const std::string& notAfter, bool byUntrustedRoot = false, bool timeStamping = false);
    // A code signing certificate valid from 2019 to 2040.
    SigningIdentity Issue(const std::string& name, const std::string& subject);
    const SigningIdentity& Tsa() const { return m_tsa; }

    // A date text for openssl ca, seconds from now (UTC).
    static std::string DateFromNow(int64_t seconds);

private:
    SigningIdentity MakeRoot(const std::string& name, const std::string& subject);
    std::filesystem::path m_dir;
    SigningIdentity m_root;
    SigningIdentity m_otherRoot;
    SigningIdentity m_tsa;
    int m_serial = 1;
};

// The PKCS#9 timestamp server: serves at most maxRequests requests, then stops by itself, as it
// does after `seconds` in any case.
class TimestampServer {
public:
    // signingTime ("2020-06-01 00:00:00", UTC; needs faketime) backdates the stamps.
    TimestampServer(const std::filesystem::path& dir, const SigningIdentity& tsa, int maxRequests, int seconds,
                    const std::string& signingTime = {});
    ~TimestampServer();
    TimestampServer(const TimestampServer&) = delete;
    TimestampServer& operator=(const TimestampServer&) = delete;
    // Empty when the server did not come up.
    const std::string& Url() const { return m_url; }

private:
    int m_pid = -1;
    std::string m_url;
};

enum class Timestamp { None, Rfc3161, Pkcs9 };

struct SignOptions {
    std::string digest = "sha256"; // osslsigncode -h
    Timestamp timestamp = Timestamp::Pkcs9;
    std::string pkcs9Url;            // for Pkcs9
    std::optional<int64_t> tsaTime;  // RFC 3161 genTime (unix seconds); now when empty
};

// Signs in into out; returns osslsigncode's output on failure (and fails the test), "" on success.
std::string SignImage(const std::filesystem::path& in, const std::filesystem::path& out, const SigningIdentity& signer,
                      const SigningIdentity& tsa, const SignOptions& options);

// The "Calculated message digest" that `osslsigncode verify` reports for the primary signature.
std::string OsslsigncodeCalculatedDigest(const std::filesystem::path& image);

bool HaveSigningTools();

} // namespace QVTest
