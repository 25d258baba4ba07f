/*
 * Decides whether a file carries a valid signature from a listed signer and reports the outcome as
 * a status code. IsSignedByOneOf picks one of two verifiers; both judge the signer with
 * MatchesAllowList, one through a callback and the other by a direct call after verification.
 * Matching parses the certificate name into attributes and compares common names only. The allow
 * list is one shared constant object.
 */
#include "signature/Authenticode.h"

#include "core/base/Convert.h"
#include "core/base/Environment.h"
#include "core/base/String.h"
#include "core/diag/LibraryTrace.h"
#include "signature/AuthenticodeVerifier.h"
#include "signature/WinTrustVerifier.h"

#include <qvmanifestsync/core/Exception.h>

#include <memory>
#include <optional>
#include <string_view>

using QVCore::Diagnostics::TraceEventType;

namespace authenticode {

namespace {

// One attribute of an RFC 2253 name, its value unescaped (UTF-8).
struct NameAttribute {
    // The text before the equals sign, without surrounding spaces and in its original letter case.
    std::string type;
    std::string value;
};

// Splits an RFC 2253 name into its attributes; nothing when the text is not a well-formed name.
std::optional<std::vector<NameAttribute>> ParseRfc2253(std::string_view name)
{
    std::vector<NameAttribute> out;
    size_t i = 0;
    const size_t n = name.size();
    // Each round reads one attribute and its separator. A plus sign separates just like a comma,
    // so CN=A+OU=B gives two separate attributes. An empty name gives an empty list, not a
    // failure.
    while (i < n) {
        NameAttribute attr;
        while (i < n && name[i] == ' ')
            ++i;
        while (i < n && name[i] != '=')
            attr.type += name[i++];
        if (i == n)
            return std::nullopt;
        ++i; // '='
        while (!attr.type.empty() && attr.type.back() == ' ')
            attr.type.pop_back();
        bool quoted = false;
        // Needed because a trailing space counts only if it was escaped or quoted. For "CN=A B  ,"
        // the value grows to five characters while keep stays at 3, and the final resize leaves "A
        // B".
        size_t keep = 0; // value length up to the last significant character
        // Inside quotes separators are ordinary characters, so CN="A, B" yields the single value
        // A, B. A backslash there makes the next character literal, which lets a value contain a
        // quote.
        if (i < n && name[i] == '"') {
            quoted = true;
            ++i;
            while (i < n && name[i] != '"') {
                if (name[i] == '\\' && i + 1 < n)
                    ++i;
                attr.value += name[i++];
            }
            if (i == n)
                return std::nullopt;
            ++i; // closing quote
            keep = attr.value.size();
        }
        while (i < n && name[i] != ',' && name[i] != ';' && name[i] != '+') {
            // After the closing quote only spaces may precede the separator, so CN="A" B is
            // rejected.
            if (quoted) {
                if (name[i++] != ' ')
                    return std::nullopt;
                continue;
            }
            if (name[i] == '\\') {
                if (i + 1 >= n)
                    return std::nullopt;
                const int hi = QVCore::CConvert::HexDigitValue(name[i + 1]);
                const int lo = i + 2 < n ? QVCore::CConvert::HexDigitValue(name[i + 2]) : -1;
                // Two hex digits stand for one byte, so \C3\A9 becomes the two UTF-8 bytes of one
                // letter. Anything else after the backslash is taken literally, as in \, for a
                // comma. Both forms move keep forward, which protects an escaped space at the end.
                if (hi >= 0 && lo >= 0) {
                    attr.value += static_cast<char>(hi * 16 + lo);
                    i += 3;
                } else {
                    attr.value += name[i + 1];
                    i += 2;
                }
                keep = attr.value.size();
                continue;
            }
            if (name[i] == '"')
                return std::nullopt;
            // Drops unescaped spaces before the value starts but keeps inner ones.
            if (name[i] != ' ' || !attr.value.empty())
                attr.value += name[i];
            if (name[i] != ' ')
                keep = attr.value.size();
            ++i;
        }
        attr.value.resize(keep);
        out.push_back(std::move(attr));
        if (i < n)
            ++i; // separator
    }
    return out;
}

// Accepts CN in any letter case and the dotted identifier of the common name, bare or with an OID
// prefix that is all upper or all lower case.
bool IsCommonNameType(const std::string& type)
{
    if (type == "2.5.4.3" || type == "OID.2.5.4.3" || type == "oid.2.5.4.3")
        return true;
    return type.size() == 2 && (type[0] == 'C' || type[0] == 'c') && (type[1] == 'N' || type[1] == 'n');
}

// Adapts MatchesAllowList to the verifier's callback form. The context must point to an
// AllowedSigners object, as the cast is unchecked.
bool AllowListMatcher(void* context, const std::u16string& subject, const std::u16string& issuer)
{
    return MatchesAllowList(*static_cast<const AllowedSigners*>(context), subject, issuer);
}

// A null result is not an error: it tells the caller to use CWinTrustVerifier. From major version
// 6 on that is the outcome without the file being touched here; on older systems it follows a
// CException or an unsupported format, each traced as a warning.
std::unique_ptr<CAuthenticodeVerifier> CreateAuthenticodVerifierIfNeeded(const std::u16string& path)
{
    if (QVCore::CEnvironment::GetOSVersion().Major() >= 6)
        return nullptr;
    std::unique_ptr<CAuthenticodeVerifier> verifier;
    try {
        verifier = std::make_unique<CAuthenticodeVerifier>(path);
    } catch (const QVCore::CException& e) {
        QV_TRACE(QVTrace::Security(), TraceEventType::Warning,
                 u"Unable to create an Authenticode verifier instance. Falling back to CWinTrustVerifier. Exception "
                 u"message='%s'",
                 e.GetFullMessage());
        return nullptr;
    }
    if (!verifier->IsSupportedFormat()) {
        QV_TRACE(QVTrace::Security(), TraceEventType::Warning,
                 u"CreateAuthenticodVerifierIfNeeded: Unsupported CAuthenticodeVerifier file format. Falling back to "
                 u"CWinTrustVerifier");
        return nullptr;
    }
    return verifier;
}

int32_t VerifyWithAuthenticodeVerifier(const std::u16string& path, CAuthenticodeVerifier& verifier)
{
    QV_TRACE(QVTrace::Security(), TraceEventType::Information, u"Verifying signature of %s with CAuthenticodeVerifier", path);
    // The const_cast only fits the list through the untyped context parameter; the callback turns
    // it back into a const reference. The list is static, so the pointer stays valid throughout
    // the call.
    return verifier.VerifySignatureIsOneOf(AllowListMatcher, const_cast<AllowedSigners*>(&GetAllowedSigners()));
}

int32_t VerifyWithWinTrustVerifier(const std::u16string& path)
{
    QV_TRACE(QVTrace::Security(), TraceEventType::Information, u"Verifying signature of %s with CWinTrustVerifier", path);
    CWinTrustVerifier verifier(path);
    CX509Certificate signer;
    // The order of the checks decides which code is returned. A file with an invalid signature
    // from an unlisted signer gives SignatureInvalid, because names are compared last, and
    // SignedByAllowed requires that Verify succeeded.
    if (!verifier.TryGetSignerCertContext(signer))
        return SignerUnavailable;
    if (signer.IsEmpty())
        return NotSignedByAllowed;
    if (!verifier.Verify())
        return SignatureInvalid;
    return MatchesAllowList(GetAllowedSigners(), signer.GetSubject(), signer.GetIssuer()) ? SignedByAllowed
                                                                                            : NotSignedByAllowed;
}

} // namespace

const AllowedSigners& GetAllowedSigners()
{
    // Each row is {issuer, subject}, the reverse of the argument order in MatchesAllowList. An
    // empty issuer accepts any issuer. Names are compared whole, so each spelling needs its own
    // row.
    static const AllowedSigners allowedSigners = {
        {u"", u"Tarvex"},
        {u"", u"Tarvex Technologies"},
        {u"", u"Norvane, Inc."},
    };
    return allowedSigners;
}

int32_t IsSignedByOneOf(const std::u16string& path)
{
    // Holds the verifier, if there is one, until the function returns.
    const auto verifier = CreateAuthenticodVerifierIfNeeded(path);
    if (verifier)
        return VerifyWithAuthenticodeVerifier(path, *verifier);
    return VerifyWithWinTrustVerifier(path);
}

bool MatchesAllowList(const AllowedSigners& allowList, const std::u16string& subject, const std::u16string& issuer)
{
    // Both halves must match within the same row, and an empty half matches anything. A row with
    // both halves empty would therefore accept every signer, while an empty list accepts none.
    for (const auto& [issuerName, subjectName] : allowList) {
        if ((subjectName.empty() || SignerNameMatches(subject, subjectName)) &&
            (issuerName.empty() || SignerNameMatches(issuer, issuerName)))
            return true;
    }
    return false;
}

bool SignerNameMatches(const std::u16string& certificateName, const std::u16string& listedName)
{
    // An empty listed name matches nothing here; its wildcard meaning exists only in
    // MatchesAllowList, which tests for it before calling.
    if (certificateName.empty() || listedName.empty())
        return false;
    const auto attributes = ParseRfc2253(QVCore::ToUtf8(certificateName));
    // A name that cannot be parsed counts as no match rather than an error.
    if (!attributes)
        return false;
    const std::string wanted = QVCore::ToUtf8(listedName);
    // One equal common name is enough, and the comparison is exact and case-sensitive. For a
    // listed name A, CN=A matches, but O=A, CN=a and CN=A B do not.
    for (const auto& a : *attributes) {
        if (IsCommonNameType(a.type) && a.value == wanted)
            return true;
    }
    return false;
}

} // namespace authenticode
