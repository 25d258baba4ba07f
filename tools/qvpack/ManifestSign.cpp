/*
 * Signs the exact bytes of a manifest into a detached signature beside it and reports on such a
 * signature later. Signing works on the text in memory: load it, set the expiry when asked and
 * load it again, sign, verify the result, and only then replace files. The expiry is edited into
 * the raw text rather than written out from a parsed document, so the rest of a manifest keeps its
 * spelling, blanks and comments. CheckManifestSignature reads both files from disk and returns a
 * verdict line instead of raising when the signature is bad.
 */
#include "qvpack/ManifestSign.h"

#include "qvpack/PackSupport.h"

#include "core/io/File.h"
#include "core/x509/DetachedSignature.h"

#include <qvmanifestsync/DownloadManifest.h>
#include <qvmanifestsync/ManifestSignature.h>
#include <qvmanifestsync/core/Exception.h>

#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <span>

namespace qvpack {

using qvtool::Narrow;
using qvtool::ToolError;
using qvtool::UsageError;
using qvtool::Widen;

namespace {

std::string Time(const QVCore::CDateTime& t) { return Narrow(t.ToString()); }

// A view without a copy: the string must outlive it and stay unchanged while it is in use.
std::span<const uint8_t> Span(const std::string& text)
{
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

fileSynchronization::CDownloadManifest Load(const std::string& text)
{
    return fileSynchronization::CDownloadManifest::FromBytes(Span(text).data(), text.size());
}

// Written beside the target and renamed over it, so that a server never hands out half a file.
void ReplaceFile(const std::string& path, const void* data, size_t size)
{
    // The process id keeps two runs on the same target from writing into one temporary file.
    // Staying in the target's directory keeps the rename within one file system.
    const std::string temporary = path + ".qvpack-" + std::to_string(::getpid());
    try {
        QVCore::IO::CFile::WriteAllBytes(Widen(temporary), data, size);
        QVCore::IO::CFile::Move(Widen(temporary), Widen(path));
    } catch (...) {
        // Whichever step failed, the temporary file is cleared away and the first error goes on to
        // the caller.
        QVCore::IO::CFile::Delete(Widen(temporary));
        throw;
    }
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

} // namespace

QVCore::CDateTime ParseExpiry(const std::string& text, const QVCore::CDateTime& now)
{
    size_t digits = 0;
    while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits])))
        ++digits;
    // A duration is one to six digits without a leading zero and exactly one character after them.
    // '1d2h' has one leading digit but four characters, so it fails here, and with fewer than four
    // digits it is not tried as a date either.
    if (digits > 0 && digits <= 6 && text[0] != '0' && digits + 1 == text.size()) {
        const double count = std::stod(text.substr(0, digits));
        // Whole seconds read better and lose nothing that matters here.
        const QVCore::CDateTime from(now.Ticks() / QVCore::CDateTime::TicksPerSecond * QVCore::CDateTime::TicksPerSecond,
                                     QVCore::DateTimeKind::Utc);
        switch (text.back()) {
        case 's':
            return from.AddSeconds(count);
        case 'm':
            return from.AddMinutes(count);
        case 'h':
            return from.AddHours(count);
        case 'd':
            return from.AddDays(count);
        case 'w':
            // A week is counted as seven days: '2w' adds 14.
            return from.AddDays(7 * count);
        default:
            break;
        }
    }
    try {
        // Four leading digits are the least a year needs. A usage error from ParseDate is
        // swallowed so that the message below, which names both accepted forms, is the one shown.
        if (digits >= 4)
            return ParseDate(text);
    } catch (const UsageError&) {
    }
    throw UsageError("'" + text + "' is neither a duration (45s, 30m, 12h, 7d, 2w) nor a date (2024-05-01T10:20:30Z)");
}

// A small scanner over the root's start tag. It leaves in one of three ways: the value of an
// existing expires attribute is swapped, a new attribute is inserted at the end of the tag, or
// ToolError is raised for text it cannot follow.
std::string WithExpiry(const std::string& text, const QVCore::CDateTime& expires)
{
    // The root's start tag: after the declaration, comments and processing instructions.
    size_t at = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    // Each pass lands on the next '<' and jumps to the end of a comment or processing instruction.
    // Searching on from that end means that a '<manifest' inside a comment is not taken for the
    // root.
    while (true) {
        at = text.find('<', at);
        if (at == std::string::npos)
            throw ToolError("the manifest has no root element");
        const char* end = text.compare(at, 4, "<!--") == 0 ? "-->" : text.compare(at, 2, "<?") == 0 ? "?>" : nullptr;
        if (!end)
            break;
        at = text.find(end, at);
        if (at == std::string::npos)
            throw ToolError("the manifest ends inside its prolog");
    }
    // Steps over the element's name without testing it; the caller has loaded the text as a
    // manifest beforehand.
    size_t i = at + 1;
    while (i < text.size() && !IsBlank(text[i]) && text[i] != '>' && text[i] != '/')
        ++i;
    const std::string value = Time(expires);
    // Each attribute: name, blanks, '=', blanks, a quoted value (which may hold '>').
    while (true) {
        while (i < text.size() && IsBlank(text[i]))
            ++i;
        if (i >= text.size())
            throw ToolError("the manifest's root element is not closed");
        // The attribute goes right before '>' or '/', after blanks already there, and brings its
        // own space just when none precedes it: 'a="1">' gains ' expires=...', while a line break
        // before '>' serves as the separator.
        if (text[i] == '>' || text[i] == '/')
            return text.substr(0, i) + (IsBlank(text[i - 1]) ? "" : " ") + "expires=\"" + value + "\"" + text.substr(i);
        // The name runs up to a blank, '=' or '>', so a prefix stays part of it and 'x:expires'
        // does not match 'expires' below.
        const size_t nameStart = i;
        while (i < text.size() && !IsBlank(text[i]) && text[i] != '=' && text[i] != '>')
            ++i;
        const std::string name = text.substr(nameStart, i - nameStart);
        while (i < text.size() && IsBlank(text[i]))
            ++i;
        if (i >= text.size() || text[i] != '=')
            throw ToolError("the manifest's root element has an attribute without a value");
        ++i;
        while (i < text.size() && IsBlank(text[i]))
            ++i;
        if (i >= text.size() || (text[i] != '"' && text[i] != '\''))
            throw ToolError("the manifest's root element has an attribute value without quotes");
        // The value ends at the same kind of quote that opened it, so the other kind, or a '>',
        // inside the value does not end it early.
        const size_t close = text.find(text[i], i + 1);
        if (close == std::string::npos)
            throw ToolError("the manifest's root element is not closed");
        // Only what lies between the quotes is exchanged, which keeps the attribute's place and
        // its quote character.
        if (name == "expires")
            return text.substr(0, i + 1) + value + text.substr(close);
        i = close + 1;
    }
}

void CommandManifestSign(const qvtool::Args& args, std::string& out)
{
    args.ExpectOperands(2, "'manifest sign MANIFEST'");
    const std::string path = args.Operands()[1];
    const auto signer = LoadSigner(args);
    // Kept to tell at the end whether the manifest file has to be rewritten at all.
    const std::string original = ReadText(path);
    std::string text = original;
    // What hosts could not load is not worth a signature.
    auto manifest = Load(text);
    // One reading of the clock serves the duration, the test for a past expiry and the
    // verification, so they cannot disagree about the present.
    const auto now = QVCore::CDateTime::UtcNow();
    if (const auto expiry = args.Option("expires")) {
        const auto expires = ParseExpiry(*expiry, now);
        if (expires <= now)
            throw UsageError("--expires " + *expiry + " has already passed");
        text = WithExpiry(text, expires);
        // Loaded again to confirm that the parser sees the value the text edit put in; a missing
        // or different expiry stops the command before anything is signed.
        manifest = Load(text);
        if (manifest.GetExpires() != expires)
            throw ToolError("the expires attribute of '" + path + "' could not be set");
    } else if (manifest.GetExpires() && *manifest.GetExpires() <= now) {
        throw ToolError("manifest '" + path + "' expired at " + Time(*manifest.GetExpires()) + " (it is now " + Time(now) +
                        "): give --expires to set a new expiry before signing");
    }

    // Views text, which does not change from here on: the same bytes are signed, verified and
    // written.
    const auto bytes = Span(text);
    const auto signature = QVCore::Security::Cryptography::SignDetached(bytes.data(), bytes.size(), signer.key,
                                                                        signer.certificate, signer.chain);
    const auto verdict = fileSynchronization::VerifyManifestSignature(bytes, std::span<const uint8_t>(signature), now);
    // Just a bad signature is fatal. Other verdicts, such as a signer that this machine has no
    // trust anchors for, are printed as a note further down, since the hosts may hold those
    // anchors.
    if (verdict.status == fileSynchronization::ManifestSignatureStatus::BadSignature)
        throw ToolError("the signature just made does not verify: " + Narrow(verdict.message));

    // The manifest first: until the new signature follows, hosts see a mismatch, never an old
    // signature accepted for new bytes.
    if (text != original)
        ReplaceFile(path, text.data(), text.size());
    const std::string signaturePath = path + ".p7s";
    ReplaceFile(signaturePath, signature.data(), signature.size());

    out += "Signed manifest " + path + ": " + signaturePath + " (" + std::to_string(signature.size()) + " bytes), signer " +
           Narrow(signer.certificate.GetSubject()) + "\n";
    out += manifest.GetExpires() ? "  expires " + Time(*manifest.GetExpires()) + "\n"
                                 : "  no expiry: a copy replayed later is accepted until hosts see a newer manifest "
                                   "(--expires sets one)\n";
    if (verdict.status != fileSynchronization::ManifestSignatureStatus::Valid)
        out += "  note: " + Narrow(verdict.message) + "\n";
}

// An absent signature is not a problem, because manifests may go unsigned; a signature that exists
// but cannot be read or verified is one.
SignatureCheck CheckManifestSignature(const std::string& manifestPath)
{
    using fileSynchronization::ManifestSignatureStatus;
    const std::string signaturePath = manifestPath + ".p7s";
    std::error_code ec;
    if (!std::filesystem::exists(signaturePath, ec))
        return {"signature: none (no " + signaturePath + ")", false};
    std::vector<uint8_t> signature;
    try {
        // The limit is checked before anything is read.
        signature = QVCore::IO::CFile::ReadAllBytes(Widen(signaturePath), fileSynchronization::kMaxManifestSignatureSize);
    } catch (const QVCore::CException& e) {
        return {"signature " + signaturePath + ": " + OneLine(Narrow(e.GetErrorMessage())), true};
    }
    // The bytes are taken from the file as they stand, since even a blank added after the root
    // element changes what the signature covers.
    const auto manifest = ReadBytes(manifestPath);
    const auto info = fileSynchronization::VerifyManifestSignature(manifest, std::span<const uint8_t>(signature));
    // Stricter than signing: an untrusted signer gives a note there but a problem here.
    if (info.status != ManifestSignatureStatus::Valid)
        return {"signature " + signaturePath + ": " + OneLine(Narrow(info.message)), true};
    return {"signature " + signaturePath + ": valid, signed by " + Narrow(info.signer) +
                (info.signingTime ? " at " + Time(*info.signingTime) : std::string()) +
                (info.expires ? ", expires " + Time(*info.expires) : ", no expiry"),
            false};
}

} // namespace qvpack
