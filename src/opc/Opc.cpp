/*
 * Opens a zip container whose parts are listed with digests in an XML signature, checks it, and
 * then reads, adds, renames and deletes parts. The constructor loads the entry names and package
 * relationships, follows them to the signature part, builds one table from part name to digest and
 * archive entry, and then reads content types, version and date. A certificate callback switches
 * on the checks of certificate and signature; without one, digests alone are compared. Later calls
 * go through the table, and edits have to keep it, the archive and the set of checked entries in
 * step.
 */
#include "opc/Opc.h"

#include "core/base/Convert.h"
#include "core/base/Parallel.h"
#include "core/base/String.h"
#include "core/crypto/Hash.h"
#include "core/io/Stream.h"
#include "core/x509/X509Chain.h"
#include "core/xml/XmlReader.h"
#include "core/zip/ZipArchive.h"
#include "opc/OpcNames.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>

namespace Opc {

using QVCore::CArgumentException;
using QVCore::CInvalidOperationException;
using QVCore::CString;
using QVCore::Format;
using QVCore::StringComparison;
using QVCore::IO::Compression::CZipArchive;
using QVCore::IO::Compression::ZipArchiveMode;
using QVCore::Security::Cryptography::CHashAlgorithm;
using QVCore::Security::Cryptography::CX509Certificate;
using QVCore::Security::Cryptography::SignatureHashAlgorithm;
using QVXml::CXmlReader;
using QVXml::XmlNodeType;

namespace {

// The uri names the archive entry to read and may still hold escapes, whereas the part table of an
// opened container is keyed by the unescaped name. An empty digest means that there is nothing to
// check the part against.
struct HashInfo {
    std::vector<uint8_t> digest;
    std::u16string digestAlgorithm;
    std::u16string uri;
};

// hasPrecomputedHash is set for a part that the signature or the signature manifest names, and for
// one added here with a digest of its own. Code that relies on it also tests that the digest is
// not empty.
struct PartInfo {
    std::u16string name;
    HashInfo hashInfo;
    bool hasPrecomputedHash = false;
    bool isSpecialPart = false;
};

// The source is 'OpcPackage' for relationships of the package and the part's name for those of a
// part. The target is stored without its leading slash, so that it compares directly with part
// names.
struct Relationship {
    std::u16string source;
    std::u16string target;
    std::u16string type;
    std::u16string id;
};

using QVCore::IgnoreCaseLess;

using PartTable = std::map<std::u16string, PartInfo, IgnoreCaseLess>;
using RelationshipTable = std::map<std::u16string, Relationship>;
using HashTable = std::map<std::u16string, HashInfo>;

// A signed reference: its digest data, and whether its URI names a part ("/...").
struct SignatureReference {
    // Moved out into the part's row once an entry claims the reference, after which only the two
    // flags below are still of use here.
    HashInfo hashInfo;
    bool namesPart = false;
    bool matched = false; // an entry of the archive is the part it names
};
using ReferenceTable = std::map<std::u16string, SignatureReference>;


struct PackageSigningInfo {
    CX509Certificate certificate;
    SignatureHashAlgorithm signatureHashAlgorithm = SignatureHashAlgorithm::Sha256;
};

// Goes by what follows the last dot, in exact letter case: '_rels/.rels' gives '.rels' and is
// special, 'a.xml' gives '.xml' and is not. A dot in a folder name does no harm, since the whole
// rest of the name has to match.
bool IsSpecialPart(const std::u16string& name)
{
    const size_t dot = name.rfind(u'.');
    if (dot == std::u16string::npos)
        return false;
    const std::u16string_view extension = std::u16string_view(name).substr(dot);
    return extension == u".rels" || extension == u".psdsxs";
}

PartInfo MakePartInfo(const std::u16string& name)
{
    PartInfo info;
    info.name = name;
    info.isSpecialPart = IsSpecialPart(name);
    return info;
}

// Turns an entry name or a reference's URI into a part name by decoding each %XX as one UTF-8
// byte, so 'a%20b' becomes 'a b'. An escape that is cut off, has a wrong digit or stands for NUL
// raises, as do bytes that are not UTF-8. Trailing NUL characters are dropped on both ways out.
std::u16string UnescapeUrl(const std::u16string& name)
{
    // Nearly every name has nothing to unescape: it is itself, when it is whole UTF-16.
    bool plain = true;
    for (size_t i = 0; i < name.size() && plain; ++i) {
        // A low surrogate met here has no high one before it, because the branch below steps over
        // both halves of a pair. Such a name, like one with a percent sign, leaves the short way.
        const char16_t c = name[i];
        if (c == u'%' || (c >= 0xDC00 && c <= 0xDFFF))
            plain = false;
        else if (c >= 0xD800 && c <= 0xDBFF)
            plain = i + 1 < name.size() && name[i + 1] >= 0xDC00 && name[++i] <= 0xDFFF;
    }
    if (plain) {
        std::u16string wide = name;
        while (!wide.empty() && wide.back() == u'\0')
            wide.pop_back();
        return wide;
    }
    const std::string utf8 = QVCore::ToUtf8(name);
    std::string decoded;
    decoded.reserve(utf8.size());
    bool ok = true;
    for (size_t i = 0; i < utf8.size() && ok; ++i) {
        if (utf8[i] != '%') {
            decoded.push_back(utf8[i]);
            continue;
        }
        // An escape needs two more characters. In 'a%2' the percent sign is at 1 and the size is
        // 3, so 1 + 2 >= 3 refuses it; in 'a%20' the size is 4 and it passes.
        if (i + 2 >= utf8.size()) {
            ok = false;
            break;
        }
        const int high = QVCore::CConvert::HexDigitValue(utf8[i + 1]);
        const int low = QVCore::CConvert::HexDigitValue(utf8[i + 2]);
        // %00 is refused together with wrong digits, so that no escape can put a NUL into a part
        // name.
        if (high < 0 || low < 0 || (high == 0 && low == 0)) {
            ok = false;
            break;
        }
        // For '%2F' this is 2 * 16 + 15 = 47, the slash. The index then skips the two digits, and
        // the loop's own step skips the percent sign.
        decoded.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    // Escaped bytes are UTF-8 here; a sequence that is not would name no part unambiguously.
    std::u16string wide;
    if (ok) {
        wide = QVCore::FromUtf8(decoded);
        // Converting back and comparing shows whether the first conversion changed anything.
        // Without it, different broken byte sequences could end up as the same part name.
        ok = QVCore::ToUtf8(wide) == decoded;
    }
    if (!ok)
        throw CInvalidOperationException(Format(u"Unable to unescape URI '%s'", name), QV_THROW_SITE);
    while (!wide.empty() && wide.back() == u'\0')
        wide.pop_back();
    return wide;
}

// A method other than these two raises, so an unknown digest method is an error and never counts
// as a part without a digest.
CHashAlgorithm MakeHashGenerator(const std::u16string& algorithm)
{
    if (algorithm == Names::kSha256DigestMethod)
        return CHashAlgorithm(QVCore::Security::Cryptography::CALG_SHA_256);
    if (algorithm == Names::kSha1DigestMethod)
        return CHashAlgorithm(QVCore::Security::Cryptography::CALG_SHA1);
    throw CContainerException(Format(u"Unsupported digest generator algorithm '%s'", algorithm), QV_THROW_SITE);
}

// Maps the same two method names as MakeHashGenerator, but to the id that VerifyData takes. A
// further method would have to be added to both.
SignatureHashAlgorithm MakeDigestGeneratorAlgorithmId(const std::u16string& algorithm)
{
    if (algorithm == Names::kSha1DigestMethod)
        return SignatureHashAlgorithm::Sha1;
    if (algorithm == Names::kSha256DigestMethod)
        return SignatureHashAlgorithm::Sha256;
    throw CContainerException(Format(u"Unsupported digest generator algorithm '%s'.", algorithm), QV_THROW_SITE);
}

// A refused signer is often a trust-anchor setting that gives no anchors: the message says so.
std::u16string WithAnchorsProblem(std::u16string message)
{
    const std::u16string problem = QVCore::Security::Cryptography::TrustAnchorsProblem();
    if (!problem.empty())
        message += u" " + problem + u".";
    return message;
}

// Goes through all bytes and collects the differing bits, so the time taken does not depend on
// where two digests differ: 0x12 ^ 0x13 leaves 1, and no later byte can clear it. Two empty
// digests compare equal, so a missing digest has to be ruled out before the call.
bool DigestsEqual(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    if (a.size() != b.size())
        return false;
    uint8_t difference = 0;
    for (size_t i = 0; i < a.size(); ++i)
        difference |= static_cast<uint8_t>(a[i] ^ b[i]);
    return difference == 0;
}

// Text of the element the reader stands on: the last text node before its end tag.
std::u16string ReadElementText(CXmlReader& reader, std::u16string_view elementName, bool firstText)
{
    std::u16string text;
    if (reader.IsEmptyElement())
        return text;
    // The end tag has to be at the depth of the start tag, so an element of the same name nested
    // inside does not end the reading early.
    const uint32_t depth = reader.GetDepth();
    for (;;) {
        const XmlNodeType type = reader.Read();
        if (type == XmlNodeType::None)
            break;
        if (type == XmlNodeType::Text || type == XmlNodeType::CDATA) {
            // With firstText the first text that is not empty stays; without it each later text
            // node replaces the one before. The nodes are not joined.
            if (!firstText || text.empty())
                text = reader.GetValue();
        } else if (type == XmlNodeType::EndElement && reader.GetDepth() == depth && reader.IsLocalName(elementName)) {
            break;
        }
    }
    return text;
}

// The references of an XML signature as one walk of it finds them, with the failure that ended
// their reading early, if any: it is raised where the references are needed.
struct ParsedReferences {
    // Keyed by the unescaped part name, in exact letter case. When failure is set, the table holds
    // just the references read up to that point.
    ReferenceTable table;
    std::exception_ptr failure;
};

// Reads the references of the XML signature from the nodes of a walk of it, one node at a time.
class CReferenceReader {
public:
    // Keeps the references of the parts that keep accepts, or of all when it is empty.
    explicit CReferenceReader(std::function<bool(const std::u16string&)> keep = {}) : m_keep(std::move(keep)) {}

    // The reader stands on an element; ends collecting at the first failure.
    void OnElement(CXmlReader& reader)
    {
        // What follows a failure is ignored, so the first one is the one reported. The caller's
        // walk goes on regardless, since the signing certificate may still come after the
        // references.
        if (m_parsed.failure)
            return;
        try {
            Take(reader);
        } catch (...) {
            m_parsed.failure = std::current_exception();
        }
    }
    ParsedReferences Done() { return std::move(m_parsed); }

private:
    // Relies on document order: Reference sets the names, DigestMethod the algorithm, and
    // DigestValue stores the row from what the two left behind. The members therefore carry state
    // from one call to the next.
    void Take(CXmlReader& reader)
    {
        if (reader.IsLocalName(u"Reference")) {
            const std::u16string uri = reader.GetAttributeAs<std::u16string>(u"URI");
            reader.MoveToElement();
            const size_t first = uri.find(u'?');
            if (first != std::u16string::npos) {
                const size_t last = uri.rfind(u'?');
                // Drops the first character and everything from the last question mark on. For
                // '/a.xml?ContentType=t' the mark is at 6, so 5 characters from index 1 give
                // 'a.xml'. A mark at 0 gives an empty name instead of a length that wraps round.
                m_rawUri = uri.substr(1, last >= 1 ? last - 1 : 0);
            } else {
                // A part reference without a content type still names its part.
                m_rawUri = !uri.empty() && uri[0] == u'/' ? uri.substr(1) : uri;
            }
            // A reference such as '#x' points into the signature document itself. It has no
            // leading slash, so BuildPartInfoMap does not look for an entry that it would name.
            m_namesPart = !uri.empty() && uri[0] == u'/';
            m_partName = UnescapeUrl(m_rawUri);
        } else if (reader.IsLocalName(u"DigestMethod")) {
            m_algorithm = reader.GetAttributeAs<std::u16string>(u"Algorithm");
            reader.MoveToElement();
        } else if (reader.IsLocalName(u"DigestValue")) {
            const std::u16string text = ReadElementText(reader, u"DigestValue", false);
            if (text.empty())
                throw CInvalidOperationException(Format(u"missing digestValue for URI = '%s'", m_partName),
                                                 QV_THROW_SITE);
            // Stands after the test for an empty digest, so a reference without a value raises
            // even for a part that would not be kept.
            if (m_keep && !m_keep(m_partName))
                return;
            SignatureReference reference;
            reference.hashInfo.digest = QVCore::CConvert::FromBase64String(text);
            reference.hashInfo.digestAlgorithm = m_algorithm;
            reference.hashInfo.uri = m_rawUri;
            reference.namesPart = m_namesPart;
            // Of two references with the same name the first stays, since emplace leaves an
            // existing key alone.
            m_parsed.table.emplace(m_partName, std::move(reference));
        }
    }

    std::function<bool(const std::u16string&)> m_keep;
    ParsedReferences m_parsed;
    std::u16string m_rawUri;
    std::u16string m_partName;
    std::u16string m_algorithm;
    bool m_namesPart = false;
};

// Fills two indexes from one relationships part. In both, the first relationship with a given type
// or id stays and later ones with the same key are dropped, so a lookup by type finds one at most.
void ParseRelationships(const std::u16string& source, const std::vector<uint8_t>& bytes, RelationshipTable& byType,
                        RelationshipTable& byId)
{
    QVCore::IO::CReadOnlyRefMemoryStream stream(bytes.data(), bytes.size());
    CXmlReader reader(stream);
    QVXml::FindRootElement(reader, u"Could not find root element in package relationships part", QV_THROW_SITE);
    if (!reader.IsLocalName(u"Relationships"))
        throw CInvalidOperationException(
            Format(u"Unexpected root element '%s' in package relationships part", reader.GetLocalName()), QV_THROW_SITE);
    // Starts from the node the reader stands on, the root, and moves on only at the end of each
    // pass. The root's own name, with its final s, does not match the test below.
    for (XmlNodeType type = reader.GetNodeType(); type != XmlNodeType::None; type = reader.Read()) {
        if (type != XmlNodeType::Element || !reader.IsLocalName(u"Relationship"))
            continue;
        Relationship relationship;
        relationship.source = source;
        for (const auto& attribute : QVXml::CXmlAttributeRange(reader)) {
            if (attribute.IsLocalName(u"Target"))
                relationship.target = attribute.GetValue();
            else if (attribute.IsLocalName(u"Type"))
                relationship.type = attribute.GetValue();
            else if (attribute.IsLocalName(u"Id"))
                relationship.id = attribute.GetValue();
        }
        reader.MoveToElement();
        // An attribute that is there but empty counts as missing, because both leave the string
        // empty.
        if (relationship.target.empty() || relationship.type.empty() || relationship.id.empty())
            throw CInvalidOperationException(u"At least one required attributes 'Target', 'Type', or 'Id' was not found.",
                                             QV_THROW_SITE);
        // '/docs/core.xml' becomes 'docs/core.xml', the form in which archive entries and table
        // keys are written.
        relationship.target = TrimLeadingSlash(relationship.target);
        byType.emplace(relationship.type, relationship);
        byId.emplace(relationship.id, relationship);
    }
}

// The way taken when no certificate callback is set: GetPackageSigningInfo has not walked the
// signature then, so its references are read here.
ParsedReferences ParseSignatureReferences(const std::vector<uint8_t>& bytes)
{
    QVCore::IO::CReadOnlyRefMemoryStream stream(bytes.data(), bytes.size());
    CXmlReader reader(stream);
    CReferenceReader references;
    QVXml::TryFindRootElement(reader);
    for (XmlNodeType type = reader.GetNodeType(); type != XmlNodeType::None; type = reader.Read())
        if (type == XmlNodeType::Element)
            references.OnElement(reader);
    return references.Done();
}

// Reads the digests of the special parts from the signature manifest, keyed by URI without the
// leading slash. The result is built before the manifest's own signature is checked, so nothing
// may be concluded from it until ValidateSignature has passed.
HashTable BuildSpecialPartsHashMapFromManifest(const std::vector<uint8_t>& bytes)
{
    QVCore::IO::CReadOnlyRefMemoryStream stream(bytes.data(), bytes.size());
    CXmlReader reader(stream);
    QVXml::FindRootElement(reader, u"Could not find root element in signature manifest part", QV_THROW_SITE);
    if (!reader.IsLocalName(u"signatureManifest"))
        throw CInvalidOperationException(
            Format(u"Unexpected root element '%s' in signature manifest part", reader.GetLocalName()), QV_THROW_SITE);
    HashTable table;
    for (XmlNodeType type = reader.GetNodeType(); type != XmlNodeType::None; type = reader.Read()) {
        if (type != XmlNodeType::Element || !reader.IsLocalName(u"reference"))
            continue;
        std::u16string uri, digest, algorithm;
        for (const auto& attribute : QVXml::CXmlAttributeRange(reader)) {
            if (attribute.IsLocalName(u"uri"))
                uri = attribute.GetValue();
            else if (attribute.IsLocalName(u"digest"))
                digest = attribute.GetValue();
            else if (attribute.IsLocalName(u"digestAlgorithm"))
                algorithm = attribute.GetValue();
        }
        reader.MoveToElement();
        if (uri.empty() || digest.empty() || algorithm.empty())
            throw CInvalidOperationException(
                u"At least one required attributes 'uri', 'digest', or 'digestAlgorithm' was not found.", QV_THROW_SITE);
        const std::u16string key = TrimLeadingSlash(uri);
        HashInfo info{QVCore::CConvert::FromBase64String(digest), algorithm, key};
        table.emplace(key, std::move(info));
    }
    return table;
}

} // namespace

// Holds all the state of an open container; the COpc methods check their arguments and pass the
// work on to it. Several const methods fill mutable caches without a lock, so calls from more than
// one thread need a lock around them.
class COpc::impl {
public:
    impl(const std::u16string& path, CertificateAcceptance accept, bool readOnly, const OpeningChecks& checks)
        : m_path(path), m_zipArchive(path, readOnly ? ZipArchiveMode::Read : ZipArchiveMode::Update),
          m_readOnly(readOnly), m_checks(checks)
    {
        // An empty callback leaves the member empty, and that alone decides later on whether
        // certificate, signature manifest and unsigned entries are looked at.
        if (accept)
            m_acceptCertificate = std::move(accept);
    }

    // Finds the row whatever the letter case and with or without a leading slash. The reference
    // points into the table, so it ends when the part is deleted or renamed.
    const PartInfo& GetPartInfo(const std::u16string& partName) const
    {
        if (partName.empty())
            throw CArgumentException(u"partName", u"", QV_THROW_SITE);
        const std::u16string name = TrimLeadingSlash(partName);
        const auto found = m_partNameToInfoMap.find(name);
        if (found == m_partNameToInfoMap.end())
            throw CArgumentException(u"partPath", Format(u"Unable to find '%s' part in the container", name),
                                     QV_THROW_SITE);
        return found->second;
    }

    // The entry's bytes; with into, the bytes are handed to the hash as they stream and not kept.
    std::vector<uint8_t> GetPartBufferFromArchive(const std::u16string& entryName, CHashAlgorithm* into = nullptr) const
    {
        return GetPartBufferFromArchive(m_zipArchive, entryName, into);
    }

    std::vector<uint8_t> GetPartBufferFromArchive(const CZipArchive& archive, const std::u16string& entryName,
                                           CHashAlgorithm* into) const
    {
        const std::u16string name = TrimLeadingSlash(entryName);
        const auto entry = archive.GetEntry(name);
        if (!entry)
            throw CContainerException(2, Format(u"Unable extract '%s' part-content from the zip archive.", name),
                                      QV_THROW_SITE);
        // Looks at the size the archive declares, before memory is taken or a byte inflated. A
        // length equal to the limit is still accepted.
        if (entry->GetLength() > kMaxPartSize)
            throw CContainerException(
                223,
                // The whole size: a zip64 entry's 32-bit one would read all ones.
                Format(u"Parts larger than 2048 MB are currently not supported. Extracted size of '%s' = '%I64u'.",
                       name, entry->GetLength()),
                QV_THROW_SITE);
        std::vector<uint8_t> bytes;
        // At once where the entry allows; a damaged one is read again as a stream, which raises.
        if (!into && entry->ReadWhole(bytes))
            return bytes;
        auto stream = entry->Open();
        constexpr size_t kChunk = 64 * 1024;
        if (into) {
            into->Initialize();
            bytes.resize(kChunk);
            for (size_t got; (got = stream->Read(bytes.data(), kChunk)) != 0;)
                into->TransformBlock(bytes.data(), got);
            into->TransformFinalBlock();
            return {};
        }
        // The declared size at once (the stream never yields more, and raises when it ends short),
        // then the read that finds the end.
        bytes.resize(static_cast<size_t>(entry->GetLength()));
        for (size_t at = 0; at < bytes.size();) {
            const size_t got = stream->Read(bytes.data() + at, bytes.size() - at);
            if (got == 0) {
                // Cuts off the zeros that resize put in, so that the result holds no bytes that
                // did not come from the stream.
                bytes.resize(at);
                break;
            }
            at += got;
        }
        // An entry of length 0 skips the loop above, so this is the only read it gets.
        uint8_t probe;
        stream->Read(&probe, 1);
        return bytes;
    }

    // A part that is read whole before the signature has proved anything: its size is capped
    // before a byte of it is inflated.
    std::vector<uint8_t> GetSignaturePartBuffer(const PartInfo& info) const
    {
        const std::u16string name = TrimLeadingSlash(EntryNameOf(info));
        // (A part over the limit of every part is refused as such.)
        if (const auto entry = m_zipArchive.GetEntry(name);
            entry && entry->GetLength() > kMaxSignaturePartSize && entry->GetLength() <= kMaxPartSize)
            throw CContainerException(Format(u"Part '%s' of '%s' is larger than the %I64u bytes that a signature or "
                                             u"relationships part may take (%I64u bytes).",
                                             name, m_path, kMaxSignaturePartSize, entry->GetLength()),
                                      QV_THROW_SITE);
        // The rows that reach this method come from MakePartInfo and carry no digest yet, so there
        // is nothing to compare here.
        return GetPartBuffer(info, false);
    }

    // The stored name differs from the part name when the entry was written with escapes: part 'a
    // b' may be entry 'a%20b'. A row straight from MakePartInfo has no uri, and its part name
    // serves.
    static const std::u16string& EntryNameOf(const PartInfo& info)
    {
        return info.hashInfo.uri.empty() ? info.name : info.hashInfo.uri;
    }

    // keepBytes false: only the check, the part streamed through the hash.
    std::vector<uint8_t> GetPartBuffer(const PartInfo& info, bool verifyHash, bool keepBytes = true) const
    {
        return GetPartBuffer(m_zipArchive, info, verifyHash, keepBytes);
    }

    std::vector<uint8_t> GetPartBuffer(const CZipArchive& archive, const PartInfo& info, bool verifyHash,
                                           bool keepBytes) const
    {
        // A part without a digest is returned unchecked even when a check was asked for, and its
        // bytes come back whatever keepBytes says. Callers that need to know can ask IsSignedPart.
        const bool check = verifyHash && !info.hashInfo.digest.empty();
        if (!check)
            return GetPartBufferFromArchive(archive, EntryNameOf(info), nullptr);
        CHashAlgorithm hash = MakeHashGenerator(info.hashInfo.digestAlgorithm);
        std::vector<uint8_t> bytes;
        std::vector<uint8_t> computed;
        if (keepBytes) {
            bytes = GetPartBufferFromArchive(archive, EntryNameOf(info), nullptr);
            computed = hash.ComputeHash(bytes);
        } else {
            GetPartBufferFromArchive(archive, EntryNameOf(info), &hash);
            computed = hash.GetHash();
        }
        if (!DigestsEqual(computed, info.hashInfo.digest))
            throw CContainerException(Format(u"Computed hash does not match precomputed hash for container part named "
                                             u"'%s' in '%s'.",
                                             info.name, m_path),
                                      QV_THROW_SITE);
        return bytes;
    }

    // Edits only mark the list as stale; it is read again when it is next needed. The unescaped
    // names are cleared along with it, because the two lists must match index for index.
    void ReloadEntryNames() const
    {
        if (!m_entryNamesStale)
            return;
        m_entryNames = m_zipArchive.GetEntryNames();
        m_unescapedEntryNames.clear();
        m_entryNamesStale = false;
    }

    // The part name of each entry name, in their order (raises for a name that does not unescape).
    const std::vector<std::u16string>& UnescapedEntryNames() const
    {
        ReloadEntryNames();
        // A different size means that the list was cleared, or that an earlier attempt raised at a
        // bad name and left it short. Either way it is built again from the start.
        if (m_unescapedEntryNames.size() != m_entryNames.size()) {
            m_unescapedEntryNames.clear();
            m_unescapedEntryNames.reserve(m_entryNames.size());
            for (const auto& entry : m_entryNames)
                m_unescapedEntryNames.push_back(UnescapeUrl(entry));
        }
        return m_unescapedEntryNames;
    }

    // Two entries that name the same part (equal ignoring case, or after unescaping) would let
    // an unsigned entry stand in for a signed one: such a container does not open.
    void RequireDistinctPartNames() const
    {
        // Each name unescaped in entry order, so that the first bad escape is the one raised. The
        // map looks into the names, which stay where they are (the space is reserved first).
        std::map<std::u16string_view, size_t, IgnoreCaseLess> seen;
        std::vector<std::u16string> unescaped;
        unescaped.reserve(m_entryNames.size());
        for (size_t i = 0; i < m_entryNames.size(); ++i) {
            unescaped.push_back(UnescapeUrl(m_entryNames[i]));
            // Entries 'a%20b' and 'A B' unescape to names that differ in letter case alone, so the
            // second insertion fails. The stored index then leads back to the first entry for the
            // message.
            const auto [at, inserted] = seen.emplace(unescaped.back(), i);
            if (!inserted)
                throw CContainerException(Format(u"Part name '%s' occurs more than once in '%s' (as '%s' and '%s').",
                                                 unescaped[at->second], m_path, m_entryNames[at->second],
                                                 m_entryNames[i]),
                                          QV_THROW_SITE);
        }
        // Keeps the names for UnescapedEntryNames, so they are not decoded twice during the
        // opening. The views in the map are not used after this.
        m_unescapedEntryNames = std::move(unescaped);
    }

    // Has to run before the signature part can be found and before IsPackageName is first asked,
    // since both go by the relationships stored here.
    void LoadPackageRelationships()
    {
        const auto bytes = GetSignaturePartBuffer(MakePartInfo(Names::kPackageRelationshipsPart));
        ParseRelationships(u"OpcPackage", bytes, m_relationshipsByType, m_relationshipsById);
    }

    // The result holds none or one, as the table keeps one relationship for each type. An unknown
    // type gives an empty result, and the callers decide whether that is an error.
    std::vector<Relationship> GetPackageRelationshipsByType(const std::u16string& type) const
    {
        std::vector<Relationship> result;
        const auto found = m_relationshipsByType.find(type);
        if (found != m_relationshipsByType.end())
            result.push_back(found->second);
        return result;
    }

    // Relationships of a part live in a folder beside it: 'd/o.x' has 'd/_rels/o.x.rels'. Without
    // a folder the format gives '/_rels/o.x.rels', and the leading slash is trimmed. A part
    // without such a file gives an empty result.
    std::vector<Relationship> GetPartRelationshipsByType(const std::u16string& partName, const std::u16string& type) const
    {
        const size_t slash = partName.rfind(u'/');
        const std::u16string directory = slash == std::u16string::npos ? std::u16string() : partName.substr(0, slash);
        const std::u16string file = slash == std::u16string::npos ? partName : partName.substr(slash + 1);
        const std::u16string relsName = TrimLeadingSlash(Format(u"%s/_rels/%s.rels", directory, file));
        ReloadEntryNames();
        bool present = false;
        // A matching end is enough to go on; the read below asks for the whole name and raises
        // when no entry has it.
        for (const auto& entry : m_entryNames)
            if (entry.size() >= relsName.size() &&
                std::u16string_view(entry).substr(entry.size() - relsName.size()) == relsName)
                present = true;
        std::vector<Relationship> result;
        if (!present)
            return result;
        const auto bytes = GetSignaturePartBuffer(MakePartInfo(relsName));
        RelationshipTable byType, byId;
        ParseRelationships(partName, bytes, byType, byId);
        const auto found = byType.find(type);
        if (found != byType.end())
            result.push_back(found->second);
        return result;
    }

    // Takes two steps: a package relationship leads to the origin part, and a relationship of that
    // part leads to the XML signature. If either is missing this raises, so a container without a
    // signature does not open, even when no certificate callback is set.
    std::u16string GetDigitalSignaturesPartName() const
    {
        const auto origins = GetPackageRelationshipsByType(Names::kSignatureOriginRelationship);
        if (origins.size() != 1)
            throw CContainerException(Format(u"Unexpected number '%d' of relationships '%s' in '%s'",
                                             static_cast<int>(origins.size()), Names::kSignatureOriginRelationship,
                                             m_path),
                                      QV_THROW_SITE);
        const auto signatures = GetPartRelationshipsByType(origins[0].target, Names::kSignatureRelationship);
        if (signatures.size() != 1)
            throw CContainerException(Format(u"Unexpected number '%d' of relationships '%s' in '%s'",
                                             static_cast<int>(signatures.size()), Names::kSignatureRelationship,
                                             m_path),
                                      QV_THROW_SITE);
        return signatures[0].target;
    }

    // One walk of the XML signature gives the signing certificate, the certificates after it
    // (intermediates that its chain may need), the first digest method, and on the way the
    // references, kept for BuildPartInfoMap (whose own failures are raised there, in their turn).
    PackageSigningInfo GetPackageSigningInfo(const std::vector<uint8_t>& signatureBytes) const
    {
        QVCore::IO::CReadOnlyRefMemoryStream stream(signatureBytes.data(), signatureBytes.size());
        CXmlReader reader(stream);
        QVXml::FindRootElement(reader, u"Could not find root element in dsig xml part", QV_THROW_SITE);
        if (!reader.IsLocalName(u"Signature"))
            throw CInvalidOperationException(
                Format(u"Unexpected root element '%s' in dsig xml part", reader.GetLocalName()), QV_THROW_SITE);
        // An opening for the package parts alone leaves content entries out of the table. Their
        // references are dropped here too, or BuildPartInfoMap would report the content parts as
        // missing.
        CReferenceReader references(m_checks.packageOnly ? PackageNameTest() : std::function<bool(const std::u16string&)>());
        std::optional<std::u16string> algorithm;
        std::u16string certificateText;
        CertificateList intermediates;
        for (XmlNodeType type = reader.GetNodeType(); type != XmlNodeType::None; type = reader.Read()) {
            if (type != XmlNodeType::Element)
                continue;
            // Takes the first digest method and still lets OnElement see the same element below,
            // as only the certificate branch skips it. Certificates are collected once a digest
            // method has been seen.
            if (!algorithm && reader.IsLocalName(u"DigestMethod")) {
                algorithm = reader.GetAttributeAs<std::u16string>(u"Algorithm");
                reader.MoveToElement();
            } else if (algorithm && reader.IsLocalName(u"X509Certificate")) {
                // The first certificate with text signs; those after it may complete its chain.
                std::u16string text = ReadElementText(reader, u"X509Certificate", true);
                if (certificateText.empty())
                    certificateText = std::move(text);
                else if (!text.empty())
                    intermediates.emplace_back(text);
                continue;
            }
            references.OnElement(reader);
        }
        m_references = references.Done();
        PackageSigningInfo info;
        if (certificateText.empty()) {
            if (m_acceptCertificate)
                throw CContainerException(Format(u"Missing or malformed X509Certificate element in '%s'.", m_path),
                                          QV_THROW_SITE);
            return info;
        }
        info.certificate = CX509Certificate(certificateText);
        // The callback gets the later certificates as well, so that it can build a chain through
        // them. A refusal raises here, before any signature is computed.
        if (m_acceptCertificate && !m_acceptCertificate(info.certificate, intermediates))
            throw CInvalidOperationException(
                WithAnchorsProblem(Format(u"Signing certificate validation failed in '%s'.", m_path)), QV_THROW_SITE);
        // The first digest method of the XML signature also names the hash under which
        // ValidateSignature checks the signature manifest.
        info.signatureHashAlgorithm = MakeDigestGeneratorAlgorithmId(algorithm.value_or(std::u16string()));
        return info;
    }

    // Checks the signature held in the extended signature part over the bytes of the signature
    // manifest, with the key of the signing certificate. This ties the digests in the manifest to
    // that certificate.
    void ValidateSignature(const PartInfo& manifest, const PartInfo& extendedSignature,
                           const PackageSigningInfo& signingInfo) const
    {
        const auto manifestBytes = GetSignaturePartBuffer(manifest);
        const auto signatureBytes = GetSignaturePartBuffer(extendedSignature);
        if (!QVCore::Security::Cryptography::VerifyData(signingInfo.certificate.GetPublicKey(),
                                                        signingInfo.signatureHashAlgorithm, manifestBytes.data(),
                                                        manifestBytes.size(), signatureBytes.data(),
                                                        signatureBytes.size(), true))
            throw CInvalidOperationException(u"Container is not properly signed", QV_THROW_SITE);
    }

    // Links the proofs in order: the callback accepts the certificate, its key verifies the
    // signature manifest, and the manifest's digest verifies the XML signature part. Only then do
    // the references in that part count, so BuildPartInfoMap has to come after this call.
    void ValidateSecurityParts(const PartInfo& signaturePart, const std::vector<uint8_t>& signatureBytes,
                               const HashTable& specialParts) const
    {
        ReloadEntryNames();
        const std::u16string_view suffix = Names::kExtendedSignaturePart;
        bool present = false;
        for (const auto& entry : m_entryNames)
            if (entry.size() >= suffix.size() && std::u16string_view(entry).substr(entry.size() - suffix.size()) == suffix)
                present = true;
        if (!present)
            throw CInvalidOperationException(u"Did not find the signature part in the container", QV_THROW_SITE);
        const PackageSigningInfo signingInfo = GetPackageSigningInfo(signatureBytes);
        ValidateSignature(MakePartInfo(Names::kSignatureManifestPart), MakePartInfo(Names::kExtendedSignaturePart),
                          signingInfo);
        // A signature manifest that does not list the XML signature proves nothing about it, so a
        // missing row is an error and not a skipped check.
        const auto found = specialParts.find(signaturePart.name);
        if (found == specialParts.end())
            throw CContainerException(Format(u"Missing hash information in '%s' for '%s' in '%s'",
                                             Names::kSignatureManifestPart, signaturePart.name, m_path),
                                      QV_THROW_SITE);
        // Hashes the bytes already in memory, the same ones that the signing information was
        // parsed from, rather than reading the entry a second time.
        CHashAlgorithm hash = MakeHashGenerator(found->second.digestAlgorithm);
        if (!DigestsEqual(hash.ComputeHash(signatureBytes), found->second.digest))
            throw CContainerException(Format(u"Failed computed/precomputed hash match for package part '%s' in '%s'.",
                                             signaturePart.name, m_path),
                                      QV_THROW_SITE);
    }

    // Joins the archive's entries with the signature's references by unescaped name and gives each
    // kept entry a row. A failure that the earlier walk put aside is raised here, now that
    // certificate and manifest have had their turn.
    void BuildPartInfoMap(const std::vector<uint8_t>& signatureBytes)
    {
        // Moved out and reset, so the references serve once and their memory is not held while the
        // container stays open.
        ParsedReferences parsed = m_references ? std::move(*m_references) : ParseSignatureReferences(signatureBytes);
        m_references.reset();
        if (parsed.failure)
            std::rethrow_exception(parsed.failure);
        ReferenceTable& references = parsed.table;
        ReloadEntryNames();
        const auto& unescaped = UnescapedEntryNames();
        for (size_t i = 0; i < m_entryNames.size(); ++i) {
            const std::u16string& name = unescaped[i];
            // A reading of the version knows the package's own parts only.
            if (m_checks.packageOnly && !IsPackageName(name))
                continue;
            const auto found = references.find(name);
            PartInfo info = MakePartInfo(name);
            // A name that two entries give (ignoring case) is refused before this: each reference
            // is taken by one entry at most.
            if (found != references.end() && !found->second.matched) {
                info.hashInfo = std::move(found->second.hashInfo);
                info.hasPrecomputedHash = true;
                found->second.matched = true;
            } else if (found != references.end()) {
                info.hashInfo = found->second.hashInfo;
                info.hasPrecomputedHash = true;
            } else {
                // An entry that no reference names gets a row too, with its stored name and no
                // digest. It can be read that way, and RequireEverySignedOrStructural decides
                // later whether it may stay.
                info.hashInfo.uri = m_entryNames[i];
            }
            m_partNameToInfoMap.emplace(name, std::move(info));
        }
        // A signed part that is gone must not leave a container that still opens.
        for (const auto& [name, reference] : references)
            if (reference.namesPart && !reference.matched)
                throw CContainerException(Format(u"Signed part '%s' is missing from '%s'.", name, m_path),
                                          QV_THROW_SITE);
    }

    void MergeSpecialPartHashes(const HashTable& specialParts)
    {
        for (const auto& [key, info] : specialParts) {
            // Overwrites the digest of a row that BuildPartInfoMap made, or creates the row. A
            // listed part that is gone from the archive therefore gets a row as well, and fails
            // when its digest comes to be checked.
            PartInfo& row = m_partNameToInfoMap[key];
            row.name = key;
            row.hashInfo.digest = info.digest;
            row.hashInfo.digestAlgorithm = info.digestAlgorithm;
            row.hashInfo.uri = info.uri;
            row.hasPrecomputedHash = true;
            row.isSpecialPart = IsSpecialPart(key);
        }
    }

    // With the signature proved, every entry carries one of its digests or serves the package
    // structure (content types, relationships, the signature origin, the signature parts).
    // Anything else is content that nobody signed, which a host reading every part would take
    // for ours.
    void RequireEverySignedOrStructural(const std::u16string& signaturePartName) const
    {
        const auto origins = GetPackageRelationshipsByType(Names::kSignatureOriginRelationship);
        const auto& unescaped = UnescapedEntryNames();
        for (size_t i = 0; i < m_entryNames.size(); ++i) {
            const std::u16string& entry = m_entryNames[i];
            const std::u16string& name = unescaped[i];
            const auto row = m_partNameToInfoMap.find(name);
            // Having a digest is enough at this point; the bytes are compared with it later in the
            // opening.
            if (row != m_partNameToInfoMap.end() && row->second.hasPrecomputedHash && !row->second.hashInfo.digest.empty())
                continue;
            // The last alternative admits folder entries: 'dir/' with length 0 holds no content,
            // while the same name with bytes in it is refused.
            const bool structural =
                name == Names::kContentTypesPart || name == signaturePartName || name == Names::kSignatureManifestPart ||
                name == Names::kExtendedSignaturePart || (!origins.empty() && name == origins[0].target) ||
                IsRelationshipsPartOfPackageOrEntry(name) ||
                (!name.empty() && name.back() == u'/' && m_zipArchive.GetEntry(entry)->GetLength() == 0);
            if (!structural)
                throw CContainerException(
                    Format(u"Part '%s' of '%s' is not covered by the container's signature.", name, m_path),
                    QV_THROW_SITE);
        }
    }

    // "_rels/.rels", or "dir/_rels/name.rels" beside an entry "dir/name" (the part table holds
    // every entry): any other unsigned entry that merely ends in ".rels" would be content that
    // nobody signed.
    bool IsRelationshipsPartOfPackageOrEntry(const std::u16string& name) const
    {
        static constexpr std::u16string_view kFolder = u"_rels/", kExtension = u".rels";
        const std::u16string_view view(name);
        // A name must be long enough for both the folder and the extension before its end is cut
        // out, since a size below 5 would make the subtraction wrap round.
        if (view.size() < kFolder.size() + kExtension.size() || view.substr(view.size() - kExtension.size()) != kExtension)
            return false;
        // The last slash has to close '_rels/'. The length test next to it keeps slash + 1 - 6
        // from going below zero.
        const size_t slash = view.rfind(u'/');
        if (slash == std::u16string_view::npos || slash + 1 < kFolder.size() ||
            view.substr(slash + 1 - kFolder.size(), kFolder.size()) != kFolder)
            return false;
        // For 'dir/_rels/name.rels' the slash is at 9 and the size is 19, so folder is the first 4
        // characters, 'dir/', and source is 19 - 9 - 1 - 5 = 4 characters, 'name'. The part looked
        // for is 'dir/name'. For '_rels/.rels' both are empty, which stands for the package
        // itself.
        const std::u16string_view folder = view.substr(0, slash + 1 - kFolder.size());
        const std::u16string_view source = view.substr(slash + 1, view.size() - slash - 1 - kExtension.size());
        if (folder.empty() && source.empty())
            return true;
        return !source.empty() && m_partNameToInfoMap.count(std::u16string(folder) + std::u16string(source)) != 0;
    }

    // The first stage of opening, and its order carries the checks: names must be distinct before
    // one is looked up, relationships lead to the signature, and the signature is verified before
    // its references fill the table. Anything that fails raises, and the container does not open.
    void LoadAndVerifyParts()
    {
        ReloadEntryNames();
        RequireDistinctPartNames();
        LoadPackageRelationships();
        const PartInfo signaturePart = MakePartInfo(GetDigitalSignaturesPartName());
        const auto signatureBytes = GetSignaturePartBuffer(signaturePart);
        if (m_acceptCertificate) {
            const auto manifestBytes = GetSignaturePartBuffer(MakePartInfo(Names::kSignatureManifestPart));
            const HashTable specialParts = BuildSpecialPartsHashMapFromManifest(manifestBytes);
            ValidateSecurityParts(signaturePart, signatureBytes, specialParts);
            BuildPartInfoMap(signatureBytes);
            MergeSpecialPartHashes(specialParts);
        } else {
            BuildPartInfoMap(signatureBytes);
        }
        // Left out for an opening that knows the package parts alone: its table has no rows for
        // content entries, and each of them would look unsigned.
        if (m_acceptCertificate && !m_checks.packageOnly)
            RequireEverySignedOrStructural(signaturePart.name);
        // Pointers into the map stay good because the table does not change again before the
        // checks are done.
        std::vector<const PartInfo*> toVerify;
        for (const auto& [name, row] : m_partNameToInfoMap) {
            if (!row.hasPrecomputedHash || row.hashInfo.digest.empty())
                continue;
            // The signature part's bytes were just hashed against this very digest.
            if (m_acceptCertificate && name == signaturePart.name) {
                // ValidateSecurityParts has done this part's check already, so it is noted as
                // checked without another read.
                m_checked.insert(EntryNameOf(row));
                continue;
            }
            // Special parts are compared only together with the signature manifest that lists
            // them, and that is read only when a certificate callback is set.
            if (!m_acceptCertificate && row.isSpecialPart)
                continue;
            // An opening may put off the content parts. They are then missing from m_checked, so
            // RenamePart still checks them before it moves them.
            if (!m_checks.contentParts && !IsPackagePart(row))
                continue;
            if (m_checks.checkedBefore && WasCheckedBefore(row)) {
                m_checked.insert(EntryNameOf(row));
                continue;
            }
            toVerify.push_back(&row);
        }
        VerifyParts(toVerify);
        for (const PartInfo* row : toVerify)
            m_checked.insert(EntryNameOf(*row));
    }

    // The parts that describe the package rather than hold content: what the opening reads to
    // know the signature, the part table, the content types and the version.
    bool IsPackagePart(const PartInfo& row) const { return row.isSpecialPart || IsPackageName(row.name); }

    bool IsPackageName(const std::u16string& name) const
    {
        if (name == Names::kContentTypesPart || IsSpecialPart(name))
            return true;
        // Filled on the first call and not refreshed, so the package relationships have to be
        // loaded by then. An empty list counts as filled, and a package without these
        // relationships is not searched again.
        if (!m_packageTargets) {
            m_packageTargets.emplace();
            for (const char16_t* type : {Names::kCorePropertiesRelationship, Names::kSignatureOriginRelationship})
                if (const auto found = m_relationshipsByType.find(type); found != m_relationshipsByType.end())
                    m_packageTargets->push_back(found->second.target);
        }
        // Comparing the lengths first settles names of another size without the slower comparison
        // that ignores letter case.
        for (const auto& target : *m_packageTargets)
            if (target.size() == name.size() && CString::Compare(target, name, StringComparison::OrdinalIgnoreCase) == 0)
                return true;
        return false;
    }

    // The function holds this object's address and must not outlive it. GetPackageSigningInfo uses
    // it for the length of its walk and then lets it go.
    std::function<bool(const std::u16string&)> PackageNameTest() const
    {
        return [this](const std::u16string& name) { return IsPackageName(name); };
    }

    // The entry is the one an earlier opening checked, copied as it was stored, and the signature
    // gives the part the digest it had then.
    bool WasCheckedBefore(const PartInfo& row) const
    {
        const std::u16string entryName = TrimLeadingSlash(EntryNameOf(row));
        const auto known = m_checks.checkedBefore->find(entryName);
        if (known == m_checks.checkedBefore->end())
            return false;
        const auto entry = m_zipArchive.GetEntry(entryName);
        const CheckedPart& before = known->second;
        // Digest and method are held against the present signature, the other four values against
        // the entry as it is stored now. One difference is enough to send the part through the
        // full check.
        return entry && DigestsEqual(before.digest, row.hashInfo.digest) &&
               before.digestAlgorithm == row.hashInfo.digestAlgorithm && before.crc == entry->GetCrc32() &&
               before.size == entry->GetLength() && before.compressedSize == entry->GetCompressedLength() &&
               before.compressed == entry->IsCompressed();
    }

    // Each part is inflated and hashed on its own, so the parts are shared among workers, each
    // reading the opened file itself (never the path again: a file put in its place meanwhile
    // is not what was checked). The error raised is the one that checking in table order would
    // raise first, in the words of the archive's own reading: a part that fails among the
    // workers (or that only libzip can read) is checked again here, in table order.
    void VerifyParts(const std::vector<const PartInfo*>& rows) const
    {
        constexpr uint64_t kBytesPerWorker = 4u << 20;
        std::vector<std::optional<QVCore::IO::Compression::CZipArchiveEntry>> entries;
        entries.reserve(rows.size());
        uint64_t totalBytes = 0;
        // The entries are looked up here, before the work is shared out, so the workers need no
        // lookup in the archive. The sum of their sizes decides how many workers are worth
        // starting.
        for (const PartInfo* row : rows) {
            entries.push_back(m_zipArchive.GetEntry(TrimLeadingSlash(EntryNameOf(*row))));
            if (entries.back())
                totalBytes += entries.back()->GetLength();
        }
        // One worker for each started 4 MiB, but no more than there are cores or parts: 10 MiB in
        // 8 parts on 16 cores gives min(16, 8, 2 + 1) = 3. The outer max keeps one worker when
        // there are no parts.
        const size_t workers = static_cast<size_t>(
            std::max<uint64_t>(1, std::min<uint64_t>({QVCore::CoreCount(), rows.size(), totalBytes / kBytesPerWorker + 1})));
        // On one core as on many, the parts are read straight from the file (libzip's own reading
        // is left for the parts that fail there, whose errors it words).
        std::vector<char> again(rows.size(), 0);
        // The number of rows stands for no failure, as it is larger than every index.
        std::atomic<size_t> firstFailure{rows.size()};
        const auto errors = QVCore::RunOnCores(rows.size(), workers, [&](size_t i) {
            if (i > firstFailure.load())
                return;
            const PartInfo& row = *rows[i];
            bool matches = false;
            const bool readable = entries[i] && entries[i]->GetLength() <= kMaxPartSize;
            std::unique_ptr<QVCore::IO::CStream> stream;
            // HashWhole says whether the entry could be read whole, not whether the digest was
            // right. The stream is opened only when that way is not available.
            if (readable && !HashWhole(*entries[i], row, matches))
                stream = entries[i]->OpenConcurrent();
            if (stream) {
                try {
                    matches = DigestsEqual(HashStream(*stream, row.hashInfo.digestAlgorithm), row.hashInfo.digest);
                } catch (const QVCore::CException&) {
                }
            }
            if (!matches) {
                again[i] = 1;
                // Lowers the shared index to i unless a smaller one is there already; a failed
                // exchange loads the current value into seen and tries again. Failures at 7 and 4
                // leave 4, whichever comes first.
                for (size_t seen = firstFailure.load(); i < seen && !firstFailure.compare_exchange_weak(seen, i);) {
                }
            }
        });
        for (size_t i = 0; i < rows.size(); ++i) {
            if (errors[i])
                std::rethrow_exception(errors[i]);
            if (again[i])
                GetPartBuffer(*rows[i], true, false);
        }
    }

    // The entry read whole and hashed, when it can be read so (matches tells whether the digest
    // is the row's); false when it is to be read as a stream.
    static bool HashWhole(const QVCore::IO::Compression::CZipArchiveEntry& entry, const PartInfo& row, bool& matches)
    {
        // An entry that cannot be viewed whole gives no value, and the method returns false with
        // matches untouched.
        const auto bytes = entry.ViewWhole();
        if (bytes) {
            // A digest method that is not known fails here, and again in the words of the check.
            try {
                CHashAlgorithm& hash = ThreadHash(row.hashInfo.digestAlgorithm);
                hash.Initialize();
                hash.TransformBlock(bytes->data(), bytes->size());
                hash.TransformFinalBlock();
                matches = DigestsEqual(hash.GetHash(), row.hashInfo.digest);
            } catch (const QVCore::CException&) {
                // The method still returns true after this, so the caller does not stream the
                // entry but treats the part as one that did not match.
                matches = false;
            }
        }
        return bytes.has_value();
    }

    // A thread hashing one part after another keeps its hash object for each algorithm.
    static CHashAlgorithm& ThreadHash(const std::u16string& algorithm)
    {
        // One map for each thread, so no lock is needed, and map nodes do not move, so a returned
        // reference survives the addition of another algorithm. The object comes back in the state
        // of its last use: callers must call Initialize first. An unknown algorithm raises and
        // adds nothing.
        thread_local std::map<std::u16string, CHashAlgorithm> hashes;
        auto found = hashes.find(algorithm);
        if (found == hashes.end())
            found = hashes.emplace(algorithm, MakeHashGenerator(algorithm)).first;
        return found->second;
    }

    static std::vector<uint8_t> HashStream(QVCore::IO::CStream& stream, const std::u16string& algorithm)
    {
        CHashAlgorithm* hash = &ThreadHash(algorithm);
        constexpr size_t kChunk = 256 * 1024;
        // Each thread allocates its 256 KiB once and uses them for every part it streams.
        thread_local std::vector<uint8_t> buffer(kChunk);
        hash->Initialize();
        for (size_t got; (got = stream.Read(buffer.data(), buffer.size())) != 0;)
            hash->TransformBlock(buffer.data(), got);
        hash->TransformFinalBlock();
        return hash->GetHash();
    }

    // Describes the checked parts in the form that WasCheckedBefore compares, under the same key,
    // the entry name without its leading slash. The result of one opening can so be given to a
    // later one.
    CheckedParts GetCheckedParts() const
    {
        CheckedParts parts;
        for (const auto& [name, row] : m_partNameToInfoMap) {
            const std::u16string entryName = TrimLeadingSlash(EntryNameOf(row));
            // The set holds the names as EntryNameOf gives them, so the test uses that form and
            // not the trimmed one.
            if (!m_checked.count(EntryNameOf(row)))
                continue;
            const auto entry = m_zipArchive.GetEntry(entryName);
            if (!entry)
                continue;
            parts[entryName] = {row.hashInfo.digest, row.hashInfo.digestAlgorithm, entry->GetCrc32(),
                                entry->GetLength(), entry->GetCompressedLength(), entry->IsCompressed()};
        }
        return parts;
    }

    // Reads the two kinds of content type rules, by extension and by part name. For both, the
    // first rule for a key stays and a repeated one is ignored.
    void BuildContentTypeMaps()
    {
        const auto bytes = GetSignaturePartBuffer(MakePartInfo(Names::kContentTypesPart));
        QVCore::IO::CReadOnlyRefMemoryStream stream(bytes.data(), bytes.size());
        CXmlReader reader(stream);
        QVXml::FindRootElement(reader, u"Could not find root element in content types part", QV_THROW_SITE);
        if (!reader.IsLocalName(u"Types"))
            throw CInvalidOperationException(
                Format(u"Unexpected root element '%s' in content types part", reader.GetLocalName()), QV_THROW_SITE);
        for (XmlNodeType type = reader.GetNodeType(); type != XmlNodeType::None; type = reader.Read()) {
            if (type != XmlNodeType::Element)
                continue;
            if (reader.IsLocalName(u"Default")) {
                auto contentType = reader.GetAttributeAs<std::u16string>(u"ContentType");
                auto extension = reader.GetAttributeAs<std::u16string>(u"Extension");
                reader.MoveToElement();
                m_defaultContentTypes.emplace(std::move(extension), std::move(contentType));
            } else if (reader.IsLocalName(u"Override")) {
                auto contentType = reader.GetAttributeAs<std::u16string>(u"ContentType");
                auto partName = reader.GetAttributeAs<std::u16string>(u"PartName");
                reader.MoveToElement();
                m_overrideContentTypes.emplace(std::move(partName), std::move(contentType));
            }
        }
    }

    std::u16string LookupContentType(const std::u16string& partName) const
    {
        // A rule for the part itself wins over the one for its extension. The keys are kept as the
        // content types part writes them, so a name matches only with the same letter case and the
        // same leading slash.
        const auto overridden = m_overrideContentTypes.find(partName);
        if (overridden != m_overrideContentTypes.end())
            return overridden->second;
        const size_t dot = partName.rfind(u'.');
        if (dot == std::u16string::npos)
            return {};
        // 'docs/a.xml' gives 'xml', without the dot, as the rules are written. A name for which
        // neither map has a rule gets an empty string, not an error.
        const std::u16string extension = partName.substr(dot + 1);
        if (extension.find_first_of(u"\\ ") != std::u16string::npos)
            return {};
        const auto found = m_defaultContentTypes.find(extension);
        return found != m_defaultContentTypes.end() ? found->second : std::u16string();
    }

    // The last stage of opening. A package without a core-properties relationship is accepted, and
    // its version and date keep their default values.
    void ExtractContainerVersionFromVersionPart()
    {
        const auto relationships = GetPackageRelationshipsByType(Names::kCorePropertiesRelationship);
        if (relationships.empty())
            return;
        if (relationships.size() > 1)
            throw CContainerException(Format(u"Unexpected number '%Iu' of relationships '%s' in '%s'.",
                                             relationships.size(), Names::kCorePropertiesRelationship, m_path),
                                      QV_THROW_SITE);
        const std::u16string& target = relationships[0].target;
        const auto row = m_partNameToInfoMap.find(target);
        // Goes through the row where there is one, because the entry may be stored under an
        // escaped name that differs from the target. No digest is asked for: the opening deals
        // with this part among the package parts before it gets here.
        const auto bytes = row != m_partNameToInfoMap.end() ? GetPartBuffer(row->second, false)
                                                            : GetPartBufferFromArchive(target);
        QVCore::IO::CReadOnlyRefMemoryStream stream(bytes.data(), bytes.size());
        CXmlReader reader(stream);
        QVXml::FindRootElement(reader, u"Could not find root element in version information", QV_THROW_SITE);
        if (!reader.IsLocalName(u"coreProperties"))
            throw CInvalidOperationException(
                Format(u"Unexpected root element '%s' in version info part", reader.GetLocalName()), QV_THROW_SITE);
        // Unlike the other walks this one reads first, since the root has just been dealt with.
        while (reader.Read() != XmlNodeType::None) {
            if (reader.GetNodeType() != XmlNodeType::Element)
                continue;
            // Both elements write the same member, so the one that comes later in the document
            // sets the container's date.
            if (reader.IsLocalName(u"created") || reader.IsLocalName(u"modified")) {
                // The value must follow its start tag directly: an empty element or a nested one
                // makes the next node something other than text, and that raises.
                const XmlNodeType next = reader.Read();
                if (next != XmlNodeType::Text)
                    throw CInvalidOperationException(
                        Format(u"Unexpected nodeType '%d' in version node named 'created' or 'modified'",
                               static_cast<int>(next)),
                        QV_THROW_SITE);
                m_containerDate = QVCore::CDateTime::ParseExact(reader.GetValue(), u"o", 0x400);
            } else if (reader.IsLocalName(u"version")) {
                const XmlNodeType next = reader.Read();
                if (next != XmlNodeType::Text)
                    throw CInvalidOperationException(
                        Format(u"Unexpected nodeType '%d' in version node named 'version'", static_cast<int>(next)),
                        QV_THROW_SITE);
                const auto version = QVCore::CVersion::TryParse(reader.GetValue());
                // A version that is present but malformed is an error; the default value is left
                // for containers that give none.
                if (!version)
                    throw CInvalidOperationException(u"Badly formed OPC container version number.", QV_THROW_SITE);
                m_containerVersion = *version;
            }
        }
    }

    // The copy made here is a temporary, so the call goes to the overload below, which takes the
    // bytes over. The caller's vector stays as it was.
    void AddPart(const std::u16string& partName, const std::vector<uint8_t>& bytes, bool compress)
    {
        AddPart(partName, std::vector<uint8_t>(bytes), compress);
    }

    // Adds the entry to the archive and a matching row to the table. Backslashes become slashes
    // and one leading slash is dropped before the name is compared with the parts that are there.
    void AddPart(const std::u16string& partName, std::vector<uint8_t>&& bytes, bool compress,
                 bool incompressible = false)
    {
        if (partName.empty())
            throw CArgumentException(u"partName", u"", QV_THROW_SITE);
        std::u16string name = TrimLeadingSlash(partName);
        for (auto& c : name)
            if (c == u'\\')
                c = u'/';
        // A name that unescapes to an existing part would make the container unopenable.
        if (m_partNameToInfoMap.count(name) || m_partNameToInfoMap.count(UnescapeUrl(name)))
            throw CInvalidOperationException(Format(u"partName = '%s' already exists in container", name),
                                             QV_THROW_SITE);
        // Computed before the bytes are moved into the archive, since afterwards the vector can no
        // longer be relied on to hold them.
        std::vector<uint8_t> digest = CHashAlgorithm::Sha256(bytes.data(), bytes.size());
        if (incompressible)
            m_zipArchive.AddIncompressibleEntry(name, std::move(bytes), compress);
        else
            m_zipArchive.AddEntry(name, std::move(bytes), compress);
        // The row is written after the archive has accepted the entry, so a failure there leaves
        // the table as it was. With a digest of its own the new part can be checked by
        // GetPartBytes, and IsSignedPart counts it.
        PartInfo info = MakePartInfo(name);
        info.hashInfo.digest = std::move(digest);
        info.hashInfo.digestAlgorithm = Names::kSha256DigestMethod;
        info.hashInfo.uri = name;
        info.hasPrecomputedHash = true;
        m_partNameToInfoMap.emplace(name, std::move(info));
        m_entryNamesStale = true;
    }

    void DeletePart(const std::u16string& partName)
    {
        const std::u16string name = TrimLeadingSlash(partName);
        const auto found = m_partNameToInfoMap.find(name);
        if (found == m_partNameToInfoMap.end())
            throw CInvalidOperationException(Format(u"Failed to find partName = '%s' in m_partNameToInfoMap", name),
                                             QV_THROW_SITE);
        // The row's own entry, whatever letter case the caller used.
        m_zipArchive.DeleteEntry(EntryNameOf(found->second));
        // Without this, a part added later under the same entry name would pass for one that the
        // opening had checked. It stands before the erase of the row because the name is a
        // reference into that row.
        m_checked.erase(EntryNameOf(found->second));
        m_partNameToInfoMap.erase(found);
        m_entryNamesStale = true;
    }

    // Works as a read, a delete and an add, after which the old digest is put back. Everything
    // that can be refused beforehand is tested before the delete.
    void RenamePart(const std::u16string& fromPartName, const std::u16string& toPartName, bool compress)
    {
        const std::u16string from = TrimLeadingSlash(fromPartName);
        std::u16string to = TrimLeadingSlash(toPartName);
        const auto found = m_partNameToInfoMap.find(from);
        if (found == m_partNameToInfoMap.end())
            throw CContainerException(
                Format(u"Failed to find fromPartName = '%s' in m_partNameToInfoMap of '%s'", from, m_path),
                QV_THROW_SITE);
        // A copy and not a reference, because DeletePart ends the row while its digest and flags
        // are still needed.
        const PartInfo saved = found->second;
        // Refused before anything changes, so that a taken target never costs the source.
        std::u16string normalized = to;
        for (auto& c : normalized)
            if (c == u'\\')
                c = u'/';
        // Lets a change of letter case through: renaming 'A.txt' to 'a.txt' would otherwise be
        // refused, as the lookup ignores case and finds the part itself.
        if (CString::Compare(from, normalized, StringComparison::OrdinalIgnoreCase) != 0 &&
            (m_partNameToInfoMap.count(normalized) || m_partNameToInfoMap.count(UnescapeUrl(normalized))))
            throw CInvalidOperationException(Format(u"partName = '%s' already exists in container", normalized),
                                             QV_THROW_SITE);
        // A part whose digest the opening checked (and that nothing touched since) is read as it is.
        auto bytes = GetPartBuffer(saved, !m_checked.count(EntryNameOf(saved)));
        // The content is in memory by now, and a digest that does not match has raised while the
        // source was still there. The delete has to come before the add, or a change of letter
        // case would find its own name taken.
        DeletePart(from);
        AddPart(to, std::move(bytes), compress);
        // AddPart turns backslashes into slashes as well, which is why the row is looked up by the
        // normalized name and not by the one passed in.
        PartInfo& row = m_partNameToInfoMap.find(normalized)->second;
        // AddPart gave the row a new SHA-256 digest. The saved one and its method go back, so a
        // signed part keeps the digest that the signature gave it, and a part that had none is
        // without one again.
        row.hashInfo.digest = saved.hashInfo.digest;
        row.hashInfo.digestAlgorithm = saved.hashInfo.digestAlgorithm;
        row.hasPrecomputedHash = saved.hasPrecomputedHash;
        row.isSpecialPart = saved.isSpecialPart;
        row.name = UnescapeUrl(normalized);
        row.hashInfo.uri = normalized;
        m_entryNamesStale = true;
    }

    // Used in the messages and returned by GetPath; the archive was opened from it in the
    // constructor, and the parts are read from that archive.
    std::u16string m_path;
    mutable CZipArchive m_zipArchive;
    bool m_readOnly;
    OpeningChecks m_checks;
    // Entry names of the parts whose digests the opening checked, less those edited since.
    std::set<std::u16string> m_checked;
    CertificateAcceptance m_acceptCertificate;
    // Index i in this list and in the next one stands for the same entry. ReloadEntryNames and
    // UnescapedEntryNames keep them so, and the loops over both depend on it.
    mutable std::vector<std::u16string> m_entryNames;
    mutable std::vector<std::u16string> m_unescapedEntryNames;
    // The references that the walk for the signing information found, until the part table takes them.
    mutable std::optional<ParsedReferences> m_references;
    // The targets of the core-properties and signature-origin relationships, once asked for.
    mutable std::optional<std::vector<std::u16string>> m_packageTargets;
    // Starts out true, so the first use reads the names; every edit sets it again.
    mutable bool m_entryNamesStale = true;
    QVCore::CDateTime m_containerDate;
    QVCore::CVersion m_containerVersion;
    // Looks names up without regard to letter case, unlike the reference, relationship and content
    // type tables, which compare exactly.
    PartTable m_partNameToInfoMap;
    std::map<std::u16string, std::u16string> m_overrideContentTypes;
    std::map<std::u16string, std::u16string> m_defaultContentTypes;
    RelationshipTable m_relationshipsByType;
    RelationshipTable m_relationshipsById;
};

// Takes the arguments that the opening passes to its certificate callback, so it can serve as that
// callback. The intermediates help to complete the chain from the certificate to an anchor.
bool CanBuildCertificateChain(const CX509Certificate& certificate, const CertificateList& intermediates)
{
    QVCore::Security::Cryptography::CX509Chain chain(intermediates);
    return chain.Build(certificate, 0);
}

COpc::COpc(const std::u16string& containerPath, CertificateAcceptance acceptCertificate, bool readOnly,
           const OpeningChecks& checks)
    : m_impl(std::make_unique<impl>(containerPath, std::move(acceptCertificate), readOnly, checks))
{
    // This call has to come first: the content types part is read afterwards with no digest check
    // of its own, and the version part is found through the rows built here. An exception from any
    // step leaves no COpc behind.
    m_impl->LoadAndVerifyParts();
    // The list of parts checked before belongs to the caller and is not kept.
    m_impl->m_checks.checkedBefore = nullptr;
    m_impl->BuildContentTypeMaps();
    m_impl->ExtractContainerVersionFromVersionPart();
}

// Defaulted here and not in the class, because unique_ptr can delete impl only where its
// definition is complete.
COpc::~COpc() = default;

// Reads the part from the archive on each call; nothing is cached. verifyHash matters only for a
// part that has a digest, and an unknown name raises.
std::vector<uint8_t> COpc::GetPartBytes(const std::u16string& partName, bool verifyHash)
{
    if (partName.empty())
        throw CArgumentException(u"partName", u"", QV_THROW_SITE);
    return m_impl->GetPartBuffer(m_impl->GetPartInfo(partName), verifyHash);
}

void COpc::AddPart(const std::u16string& partName, const std::vector<uint8_t>& bytes, bool compress)
{
    if (partName.empty())
        throw CArgumentException(u"partName", u"", QV_THROW_SITE);
    m_impl->AddPart(partName, bytes, compress);
}

void COpc::AddPart(const std::u16string& partName, std::vector<uint8_t>&& bytes, bool compress)
{
    if (partName.empty())
        throw CArgumentException(u"partName", u"", QV_THROW_SITE);
    m_impl->AddPart(partName, std::move(bytes), compress);
}

// Differs from AddPart in one flag, which chooses the archive's method for data that does not
// shrink; naming, digest and row are the same.
void COpc::AddIncompressiblePart(const std::u16string& partName, std::vector<uint8_t>&& bytes, bool compress)
{
    if (partName.empty())
        throw CArgumentException(u"partName", u"", QV_THROW_SITE);
    m_impl->AddPart(partName, std::move(bytes), compress, true);
}

void COpc::DeletePart(const std::u16string& partName)
{
    if (partName.empty())
        throw CArgumentException(u"partName", u"", QV_THROW_SITE);
    m_impl->DeletePart(partName);
}

void COpc::RenamePart(const std::u16string& fromPartName, const std::u16string& toPartName, bool compress)
{
    if (fromPartName.empty())
        throw CArgumentException(u"fromPartName", u"", QV_THROW_SITE);
    if (toPartName.empty())
        throw CArgumentException(u"toPartName", u"", QV_THROW_SITE);
    m_impl->RenamePart(fromPartName, toPartName, compress);
}

std::u16string COpc::GetContentType(const std::u16string& partName) const
{
    if (partName.empty())
        throw CArgumentException(u"partName", u"", QV_THROW_SITE);
    return m_impl->LookupContentType(partName);
}

// Gives the inflated size as the archive declares it, without reading the part. A name with no row
// raises, while a row whose entry cannot be found gives 0.
uint64_t COpc::GetPartLength(const std::u16string& partName) const
{
    if (partName.empty())
        throw CArgumentException(u"partName", u"", QV_THROW_SITE);
    const auto& info = m_impl->GetPartInfo(partName);
    const auto entry = m_impl->m_zipArchive.GetEntry(TrimLeadingSlash(impl::EntryNameOf(info)));
    return entry ? entry->GetLength() : 0;
}

QVCore::CVersion COpc::GetContainerVersion() const
{
    return m_impl->m_containerVersion;
}

QVCore::CDateTime COpc::GetContainerDate() const
{
    return m_impl->m_containerDate;
}

// An unknown or empty name gives false here, where the other lookups raise. A row alone is not
// enough, since entries without a reference have rows too.
bool COpc::IsSignedPart(const std::u16string& partName) const
{
    const auto found = m_impl->m_partNameToInfoMap.find(TrimLeadingSlash(partName));
    return found != m_impl->m_partNameToInfoMap.end() && found->second.hasPrecomputedHash &&
           !found->second.hashInfo.digest.empty();
}

// The names come in table order, which ignores letter case. They are taken from the row and not
// from the key, because RenamePart stores the unescaped name there.
std::vector<std::u16string> COpc::GetPartNames() const
{
    std::vector<std::u16string> names;
    for (const auto& [name, row] : m_impl->m_partNameToInfoMap)
        names.push_back(row.name);
    return names;
}

CheckedParts COpc::GetCheckedParts() const
{
    return m_impl->GetCheckedParts();
}

// The reference is good for as long as this object lives.
const std::u16string& COpc::GetPath() const
{
    return m_impl->m_path;
}

void COpc::SetAddedMemoryLimit(uint64_t bytes)
{
    m_impl->m_zipArchive.SetAddedMemoryLimit(bytes);
}

uint64_t COpc::GetAddedMemoryBytes() const noexcept
{
    return m_impl->m_zipArchive.GetAddedMemoryBytes();
}

void COpc::Close()
{
    m_impl->m_zipArchive.Close();
}

// Removes one slash at most: '/a' and 'a' both give 'a', while '//a' gives '/a'. This is what lets
// callers write part names either way.
std::u16string TrimLeadingSlash(const std::u16string& name)
{
    return !name.empty() && name[0] == u'/' ? name.substr(1) : name;
}

// Gives callers the same decoding that the names of the archive's entries go through, with the
// same exception for a name that cannot be decoded.
std::u16string UnescapePartName(const std::u16string& name)
{
    return UnescapeUrl(name);
}

} // namespace Opc
