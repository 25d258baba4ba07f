/*
 * Makes throwaway certificates, signs images with them and reads back digests, by building shell
 * command lines for outside tools. TestPki writes one openssl ca configuration, makes two roots
 * with it and then issues certificates, whose file paths are handed on as SigningIdentity values.
 * SignImage takes such identities for the signer and the time stamper, while TimestampServer runs
 * a child process whose Url() can go into SignOptions. A failed openssl or signing command is
 * recorded as a non-fatal test failure, so the calling code carries on.
 */
#include "testsupport/CodeSigning.h"

#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace QVTest {

namespace {

std::string MustRun(const std::string& command)
{
    const auto r = Run(command);
    EXPECT_EQ(r.exitCode, 0) << command << "\n" << r.output;
    return r.output;
}

void WriteCaConfig(const std::filesystem::path& dir)
{
    std::filesystem::create_directories(dir / "newcerts");
    // openssl ca needs its database file to exist, and an empty one is a valid start. The serial
    // file is left to -create_serial on the ca commands.
    WriteFile(dir / "index.txt", std::string());
    std::ofstream cfg(dir / "ca.cnf");
    // With unique_subject = no the same subject can be issued more than once, and copy_extensions
    // = none means that extensions asked for in a request are not carried into the certificate.
    cfg << "[ca]\ndefault_ca = test_ca\n"
        << "[test_ca]\ndatabase = " << (dir / "index.txt").string() << "\n"
        << "new_certs_dir = " << (dir / "newcerts").string() << "\n"
        << "serial = " << (dir / "serial").string() << "\n"
        << "default_md = sha256\npolicy = any\nunique_subject = no\ncopy_extensions = none\n"
        << "[any]\ncommonName = optional\norganizationName = optional\ncountryName = optional\n"
        << "[ca_ext]\nbasicConstraints = critical,CA:TRUE\nkeyUsage = critical,keyCertSign,cRLSign\n"
        << "subjectKeyIdentifier = hash\n"
        << "[sign_ext]\nbasicConstraints = CA:FALSE\nextendedKeyUsage = codeSigning\nsubjectKeyIdentifier = hash\n"
        << "authorityKeyIdentifier = keyid\n"
        << "[tsa_ext]\nbasicConstraints = CA:FALSE\nextendedKeyUsage = critical,timeStamping\n"
        << "subjectKeyIdentifier = hash\nauthorityKeyIdentifier = keyid\n";
}

} // namespace

bool HaveSigningTools()
{
    return HaveTool("openssl") && HaveTool("osslsigncode") && HaveTool("python3");
}

std::string TestPki::DateFromNow(int64_t seconds)
{
    // A negative count gives a past date. From 2024-01-01 00:00:00 UTC, 86400 gives
    // 20240102000000Z.
    const std::time_t t = std::time(nullptr) + seconds;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d%H%M%SZ", &tm);
    return text;
}

TestPki::TestPki(const std::filesystem::path& dir) : m_dir(dir)
{
    // The order matters: the ca commands read this configuration, and Issue signs with m_root, so
    // the time stamping certificate comes last.
    WriteCaConfig(m_dir);
    m_root = MakeRoot("root", "/CN=QV Test Root/O=QV Test");
    m_otherRoot = MakeRoot("other-root", "/CN=Unknown Root/O=Elsewhere");
    m_tsa = Issue("tsa", "/CN=QV Test Time Stamping", "20190101000000Z", "20400101000000Z", false, true);
}

SigningIdentity TestPki::MakeRoot(const std::string& name, const std::string& subject)
{
    SigningIdentity id{m_dir / (name + ".pem"), m_dir / (name + ".pem"), m_dir / (name + ".key")};
    const auto csr = m_dir / (name + ".csr");
    MustRun("openssl req -new -newkey rsa:2048 -nodes -keyout " + Quote(id.key) + " -out " + Quote(csr) + " -subj " +
            Quote(subject));
    MustRun("openssl ca -batch -notext -preserveDN -selfsign -config " + Quote(m_dir / "ca.cnf") + " -keyfile " +
            Quote(id.key) + " -in " + Quote(csr) + " -out " + Quote(id.certificate) +
            " -startdate 20190101000000Z -enddate 20400101000000Z -extensions ca_ext -create_serial");
    return id;
}

SigningIdentity TestPki::Issue(const std::string& name, const std::string& subject)
{
    return Issue(name, subject, "20190101000000Z", "20400101000000Z");
}

SigningIdentity TestPki::Issue(const std::string& name, const std::string& subject, const std::string& notBefore,
                               const std::string& notAfter, bool byUntrustedRoot, bool timeStamping)
{
    const SigningIdentity& issuer = byUntrustedRoot ? m_otherRoot : m_root;
    SigningIdentity id{m_dir / (name + ".pem"), m_dir / (name + "-chain.pem"), m_dir / (name + ".key")};
    const auto csr = m_dir / (name + ".csr");
    MustRun("openssl req -new -newkey rsa:2048 -nodes -keyout " + Quote(id.key) + " -out " + Quote(csr) + " -subj " +
            Quote(subject));
    // Both roots share one configuration, and with it the database and serial file, so -cert and
    // -keyfile alone decide who the issuer is.
    MustRun("openssl ca -batch -notext -preserveDN -config " + Quote(m_dir / "ca.cnf") + " -cert " +
            Quote(issuer.certificate) + " -keyfile " + Quote(issuer.key) + " -in " + Quote(csr) + " -out " +
            Quote(id.certificate) + " -startdate " + notBefore + " -enddate " + notAfter + " -extensions " +
            (timeStamping ? "tsa_ext" : "sign_ext") + " -create_serial");
    auto chain = ReadFile(id.certificate);
    const auto root = ReadFile(issuer.certificate);
    chain.insert(chain.end(), root.begin(), root.end());
    WriteFile(id.chain, chain);
    return id;
}

TimestampServer::TimestampServer(const std::filesystem::path& dir, const SigningIdentity& tsa, int maxRequests,
                                 int seconds, const std::string& signingTime)
{
    const auto portFile = dir / "tsa.port";
    // A port file left by an earlier server in this folder would end the wait below at once and
    // give a stale port.
    std::filesystem::remove(portFile);
    const auto script = (SourceDir() / "src/signature/TimestampServer.py").string();
    std::vector<std::string> args = {"python3",          script, portFile.string(), tsa.chain.string(), tsa.key.string(),
                                     std::to_string(maxRequests), std::to_string(seconds)};
    if (!signingTime.empty())
        args.push_back(signingTime);
    // argv holds pointers into args, so args must not change or go away before the spawn. The list
    // ends with a null pointer, as posix_spawnp requires.
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, "python3", nullptr, nullptr, argv.data(), environ) != 0)
        return;
    // Stored before the wait, so that the destructor stops the child even when the port file does
    // not appear within the 5 seconds (100 polls of 50 ms).
    m_pid = pid;
    for (int i = 0; i < 100 && !std::filesystem::exists(portFile); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!std::filesystem::exists(portFile))
        return;
    std::ifstream in(portFile);
    std::string port;
    in >> port;
    if (!port.empty())
        m_url = "http://127.0.0.1:" + port;
}

TimestampServer::~TimestampServer()
{
    // waitpid reaps the child. Until then even one that has already exited keeps its pid, so the
    // signal cannot reach an unrelated process.
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
}

std::string SignImage(const std::filesystem::path& in, const std::filesystem::path& out, const SigningIdentity& signer,
                      const SigningIdentity& tsa, const SignOptions& options)
{
    std::string command = "osslsigncode sign -certs " + Quote(signer.chain) + " -key " + Quote(signer.key) + " -h " +
                          options.digest;
    if (options.timestamp == Timestamp::Pkcs9)
        command += " -t " + Quote(options.pkcs9Url);
    if (options.timestamp == Timestamp::Rfc3161) {
        command += " -TSA-certs " + Quote(tsa.chain) + " -TSA-key " + Quote(tsa.key);
        if (options.tsaTime)
            command += " -TSA-time " + std::to_string(*options.tsaTime);
    }
    // Deletes an earlier result, so a file at out afterwards comes from this run. in and out must
    // therefore be different paths.
    std::filesystem::remove(out);
    command += " -in " + Quote(in) + " -out " + Quote(out);
    const auto r = Run(command);
    EXPECT_EQ(r.exitCode, 0) << command << "\n" << r.output;
    return r.exitCode == 0 ? std::string() : r.output;
}

std::string OsslsigncodeCalculatedDigest(const std::filesystem::path& image)
{
    // The exit code is not looked at: the digest is taken from the output whether or not
    // verification succeeds.
    const auto r = Run("osslsigncode verify -in " + Quote(image));
    const std::string key = "Calculated message digest : ";
    const auto at = r.output.find(key);
    if (at == std::string::npos)
        return {};
    std::string hex;
    // Stops at the first character that is not a hex digit, such as the line end. The cast is
    // needed because isxdigit is undefined for negative char values.
    for (size_t i = at + key.size(); i < r.output.size() && std::isxdigit(static_cast<unsigned char>(r.output[i])); ++i)
        hex += r.output[i];
    return hex;
}

} // namespace QVTest
