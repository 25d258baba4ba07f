/*
 * Loads a download manifest from a file, an XML string or raw bytes, and answers lookups on the
 * result. Each route ends in ReadXml, which fills the tables in one forward pass over the document
 * and then attaches packages to the core files that name them. Date attributes are normalised
 * before parsing, so they come out in UTC. The data sits behind one owned pointer; the const
 * accessors read through it and fall back to a shared empty instance once a move has left it null.
 * A load that throws gives the caller no manifest.
 */
#include <qvmanifestsync/DownloadManifest.h>

#include "core/base/Convert.h"
#include "core/base/Format.h"
#include "core/base/String.h"
#include "core/io/Stream.h"
#include "core/xml/XmlReader.h"
#include "manifest/RoundTripDateTime.h"

#include <map>
#include <unordered_map>
#include <utility>

using QVXml::CXmlAttribute;
using QVXml::CXmlReader;
using QVXml::XmlNodeType;

namespace fileSynchronization {

// Copying a manifest copies this struct whole. The maps hold one descriptor per key and promise no
// order; the vectors keep the order in which ReadXml appended to them.
struct CDownloadManifest::Impl {
    QVCore::CVersion schemaVersion;
    QVCore::CDateTime timestamp;
    std::optional<QVCore::CDateTime> expires;
    std::unordered_map<std::u16string, CResourceDesc> resources;
    std::unordered_map<std::u16string, CReferencedManifestDesc> referencedManifests;
    std::unordered_map<std::u16string, CCoreFileDesc> coreFiles;
    std::vector<CWindowsBundle> bundles;
    std::vector<CWindowsPrerequisite> prerequisites;
};

namespace {

constexpr uint32_t kRoundTripKind = QVCore::DateTimeStyles::RoundtripKind;

// What a moved-from manifest answers.
const CDownloadManifest::Impl& EmptyImpl()
{
    // Built on first use and kept until the program ends, so a reference taken from it outlives
    // the manifest that returned it.
    static const CDownloadManifest::Impl empty;
    return empty;
}

// The keys are copies, so they stay usable after the manifest is gone. Their order is that of the
// hash table: callers that need a stable order must sort them.
template <typename Map>
std::vector<std::u16string> KeysOf(const Map& map)
{
    std::vector<std::u16string> keys;
    keys.reserve(map.size());
    for (const auto& entry : map)
        keys.push_back(entry.first);
    return keys;
}

bool IsDecimalDigit(char16_t c) noexcept { return c >= u'0' && c <= u'9'; }

} // namespace

// Normalising first means ParseExact is handed text ending in "Z", whether the attribute carried
// an offset, a "Z" or neither.
QVCore::CDateTime ParseRoundTripDateTime(std::u16string_view text)
{
    return QVCore::CDateTime::ParseExact(CDownloadManifest::EnsureDateTimeStringInRoundTripFormat(text), u"O",
                                         kRoundTripKind);
}

CDownloadManifest::CDownloadManifest(const std::u16string& xmlFileOrFragment) : m_impl(std::make_unique<Impl>())
{
    // This test must come before front() below, which has no defined result on an empty string.
    if (xmlFileOrFragment.empty())
        throw QVCore::CArgumentException(u"xmlFileOrFragment", u"", QV_THROW_SITE);
    // The first character alone decides: text with a space before the "<" is taken as a file path.
    if (xmlFileOrFragment.front() == u'<') {
        // Declared ahead of the stream and the reader, so it is destroyed after both and the
        // pointer given to the stream stays valid throughout.
        const std::string bytes = QVCore::CString::ToMultiByte(xmlFileOrFragment, QVCore::CP_UTF8);
        QVCore::IO::CReadOnlyRefMemoryStream stream(bytes.data(), bytes.size());
        CXmlReader reader(stream);
        ReadXml(reader);
    } else {
        QVCore::IO::CFileStream stream(xmlFileOrFragment, QVCore::IO::FileMode::Open, QVCore::IO::FileAccess::Read);
        // A device could feed the reader forever, or make it wait: a manifest is a file.
        if (!stream.IsRegularFile())
            throw QVWin32::CWin32Exception(QVCore::Win32Error::AccessDenied,
                                           QVCore::Format(u"Not a regular file: '%s'.", xmlFileOrFragment),
                                           QV_THROW_SITE);
        CXmlReader reader(stream);
        ReadXml(reader);
    }
}

// ReadXml dereferences m_impl without a check, so even a blank manifest needs its own Impl;
// FromBytes starts from this state.
CDownloadManifest::CDownloadManifest() : m_impl(std::make_unique<Impl>()) {}

CDownloadManifest CDownloadManifest::FromBytes(const uint8_t* data, size_t size)
{
    CDownloadManifest manifest;
    static const uint8_t kNothing = 0;
    // Null data is read as zero bytes from a valid address, whatever size says: (nullptr, 10)
    // becomes a length of 0.
    QVCore::IO::CReadOnlyRefMemoryStream stream(data ? data : &kNothing, data ? size : 0);
    CXmlReader reader(stream);
    manifest.ReadXml(reader);
    return manifest;
}

// Copying a moved-from manifest gives an empty one with its own Impl, so the copy never has a null
// pointer.
CDownloadManifest::CDownloadManifest(const CDownloadManifest& other)
    : m_impl(std::make_unique<Impl>(other.m_impl ? *other.m_impl : EmptyImpl()))
{
}

CDownloadManifest::CDownloadManifest(CDownloadManifest&& other) noexcept = default;

CDownloadManifest& CDownloadManifest::operator=(const CDownloadManifest& other)
{
    if (this != &other)
        m_impl = std::make_unique<Impl>(other.m_impl ? *other.m_impl : EmptyImpl());
    return *this;
}

CDownloadManifest& CDownloadManifest::operator=(CDownloadManifest&& other) noexcept = default;

CDownloadManifest::~CDownloadManifest() = default;

// Both branches are lvalues, so this yields a reference and not a temporary copy; the accessors
// can therefore return references into it.
#define QV_MANIFEST_IMPL (m_impl ? *m_impl : EmptyImpl())

const QVCore::CVersion& CDownloadManifest::GetSchemaVersion() const noexcept { return QV_MANIFEST_IMPL.schemaVersion; }

const QVCore::CDateTime& CDownloadManifest::GetTimestamp() const noexcept { return QV_MANIFEST_IMPL.timestamp; }

const std::optional<QVCore::CDateTime>& CDownloadManifest::GetExpires() const noexcept
{
    return QV_MANIFEST_IMPL.expires;
}

// An unknown key throws, so there is no null result to test. The reference lasts as long as the
// Impl that holds it: it survives a move of the manifest, but not its destruction or an assignment
// to it.
const CResourceDesc& CDownloadManifest::GetResourceDescriptor(const std::u16string& lookupKey) const
{
    const auto& table = QV_MANIFEST_IMPL.resources;
    const auto found = table.find(lookupKey);
    if (found == table.end())
        throw QVCore::CArgumentOutOfRangeException(u"lookupKey", lookupKey, u"Bad resource lookup key", QV_THROW_SITE);
    return found->second;
}

const CCoreFileDesc& CDownloadManifest::GetCoreFileDescriptor(const std::u16string& lookupKey) const
{
    const auto& table = QV_MANIFEST_IMPL.coreFiles;
    const auto found = table.find(lookupKey);
    if (found == table.end())
        throw QVCore::CArgumentOutOfRangeException(u"lookupKey", lookupKey, u"Bad core file lookup key", QV_THROW_SITE);
    return found->second;
}

const CReferencedManifestDesc& CDownloadManifest::GetReferencedManifestDescriptor(const std::u16string& lookupKey) const
{
    const auto& table = QV_MANIFEST_IMPL.referencedManifests;
    const auto found = table.find(lookupKey);
    if (found == table.end())
        throw QVCore::CArgumentOutOfRangeException(u"lookupKey", lookupKey, u"Bad referenced manifest lookup key",
                                                   QV_THROW_SITE);
    return found->second;
}

std::vector<std::u16string> CDownloadManifest::GetResourceLookupKeys() const { return KeysOf(QV_MANIFEST_IMPL.resources); }

std::vector<std::u16string> CDownloadManifest::GetCoreFileLookupKeys() const { return KeysOf(QV_MANIFEST_IMPL.coreFiles); }

std::vector<std::u16string> CDownloadManifest::GetReferencedManifestLookupKeys() const
{
    return KeysOf(QV_MANIFEST_IMPL.referencedManifests);
}

const std::vector<CWindowsPrerequisite>& CDownloadManifest::GetWindowsPrerequisites() const noexcept
{
    return QV_MANIFEST_IMPL.prerequisites;
}

const std::vector<CWindowsBundle>& CDownloadManifest::GetWindowsBundles() const noexcept
{
    return QV_MANIFEST_IMPL.bundles;
}

#undef QV_MANIFEST_IMPL

// Needs a non-null m_impl and is meant for one that is still blank, since it adds to the tables
// without clearing them.
void CDownloadManifest::ReadXml(CXmlReader& reader)
{
    Impl& impl = *m_impl;
    QVXml::FindRootElement(reader, u"Could not find root element in manifest", QV_THROW_SITE);
    const std::u16string rootName = reader.GetLocalName();
    if (rootName != u"manifest" && rootName != u"protectManifest" && rootName != u"partnerManifest")
        throw QVCore::CInvalidOperationException(QVCore::Format(u"Unexpected document element '%s' in manifest", rootName),
                                                 QV_THROW_SITE);

    // Taken while the reader is still on the root. A root written as <manifest ... /> has no end
    // tag to stop at, so the reading loop is skipped for it.
    const bool emptyRoot = reader.IsEmptyElement();
    // Flags are needed because a default version or time could not be told from one that was read.
    // "expires" has none, being optional.
    bool haveSchemaVersion = false;
    bool haveTimestamp = false;
    QVXml::ReadAttributes(reader, {
                                      {u"schemaVersion",
                                       [&](const CXmlAttribute& a) {
                                           impl.schemaVersion = a.GetValueAs<QVCore::CVersion>();
                                           haveSchemaVersion = true;
                                       }},
                                      {u"timestamp",
                                       [&](const CXmlAttribute& a) {
                                           impl.timestamp = ParseRoundTripDateTime(a.GetValue());
                                           haveTimestamp = true;
                                       }},
                                      {u"expires",
                                       [&](const CXmlAttribute& a) { impl.expires = ParseRoundTripDateTime(a.GetValue()); }},
                                  });
    if (!haveSchemaVersion)
        throw QVCore::CInvalidOperationException(u"Missing 'schemaVersion'", QV_THROW_SITE);
    if (!haveTimestamp)
        throw QVCore::CInvalidOperationException(u"Missing 'timestamp'", QV_THROW_SITE);
    reader.MoveToElement();

    // Tables are filled as the items are read (the first descriptor of a key wins; later ones are
    // dropped without a message). Packages may follow the files that name them, so linking waits
    // for the end of the document; a dropped duplicate keeps what its check needs.
    struct PendingLink {
        CCoreFileDesc* kept;        // the table's descriptor, or null for a dropped duplicate
        std::u16string packageRef;  // of a dropped duplicate
        std::u16string name;        // of a dropped duplicate
    };
    std::vector<PendingLink> links;
    std::vector<CPackage> packages;

    auto addCoreFile = [&](CXmlReader& r) {
        CCoreFileDesc file(r);
        // try_emplace leaves its argument unmoved when the key is already there, which is why the
        // else branch can still read the file's fields.
        const auto [at, inserted] = impl.coreFiles.try_emplace(file.GetKey(), std::move(file));
        if (inserted) {
            if (!at->second.m_packageRef.empty())
                links.push_back({&at->second, {}, {}});
        } else if (!file.m_packageRef.empty()) {
            links.push_back({nullptr, std::move(file.m_packageRef), std::move(file.m_name)});
        }
    };

    if (!emptyRoot) {
        XmlNodeType type = reader.Read();
        // On each turn, type is the node the reader stands on and has not yet been handled; None
        // means the input has ended.
        while (type != XmlNodeType::None) {
            if (type == XmlNodeType::EndElement && reader.IsLocalName(rootName)) {
                reader.Read();
                break;
            }
            if (type != XmlNodeType::Element) {
                type = reader.Read();
                continue;
            }
            if (reader.IsLocalName(u"resources")) {
                QVXml::ReadChildren(reader, {{u"resource", [&](CXmlReader& r) {
                                                  CResourceDesc resource(r);
                                                  impl.resources.try_emplace(resource.GetKey(), std::move(resource));
                                              }}});
            } else if (reader.IsLocalName(u"files")) {
                QVXml::ReadChildren(reader, {{u"file", addCoreFile}});
            } else if (reader.IsLocalName(u"packages")) {
                QVXml::ReadChildren(reader, {{u"package", [&](CXmlReader& r) { packages.emplace_back(r); }}});
            } else if (reader.IsLocalName(u"referencedManifests")) {
                QVXml::ReadChildren(reader, {{u"referencedManifest", [&](CXmlReader& r) {
                                                  CReferencedManifestDesc referenced(r);
                                                  impl.referencedManifests.try_emplace(referenced.GetKey(),
                                                                                       std::move(referenced));
                                              }}});
            } else if (reader.IsLocalName(u"windowsPrerequisites")) {
                QVXml::ReadChildren(reader, {{u"windowsPrerequisite",
                                              [&](CXmlReader& r) { impl.prerequisites.emplace_back(r); }}});
            } else if (reader.IsLocalName(u"windowsPrerequisites2")) {
                std::vector<CWindowsPrerequisite> replacements;
                QVXml::ReadChildren(reader, {{u"windowsPrerequisite",
                                              [&](CXmlReader& r) { replacements.emplace_back(r); }}});
                for (auto& replacement : replacements) {
                    // A replacement removes the entries of the same id read so far and goes to the
                    // end: [A, B] with a new A becomes [B, A]. If an id occurs twice among the
                    // replacements, the later one stays.
                    std::erase_if(impl.prerequisites, [&](const CWindowsPrerequisite& p) {
                        return p.GetId() == replacement.GetId();
                    });
                    impl.prerequisites.push_back(std::move(replacement));
                }
            } else if (reader.IsLocalName(u"windowsBundles")) {
                QVXml::ReadChildren(reader,
                                    {{u"windowsBundle", [&](CXmlReader& r) { impl.bundles.emplace_back(r); }}});
            } else {
                // Anything else the manifest may grow is passed over whole.
                if (!reader.IsEmptyElement()) {
                    // Skip already leaves the reader on the next unhandled node, so the Read at
                    // the bottom must be bypassed or that node would be lost.
                    reader.Skip();
                    type = reader.GetNodeType();
                    continue;
                }
            }
            type = reader.Read();
        }
    }

    // Each core file that names a package gets a copy of it, in document order; the first
    // package of a key wins.
    std::map<std::u16string_view, std::shared_ptr<const CPackage>> packagesByKey;
    for (auto& package : packages) {
        auto shared = std::make_shared<const CPackage>(std::move(package));
        // The key is taken before shared is moved from. The map's keys are views that own no text,
        // so each relies on the package held in its own entry.
        const std::u16string_view key = shared->GetKey();
        packagesByKey.try_emplace(key, std::move(shared));
    }
    for (auto& link : links) {
        const std::u16string& packageRef = link.kept ? link.kept->m_packageRef : link.packageRef;
        const auto found = packagesByKey.find(packageRef);
        // Dropped duplicates are checked too, so a repeated file naming an absent package still
        // fails the load.
        if (found == packagesByKey.end())
            throw QVCore::CInvalidOperationException(
                QVCore::Format(u"Missing package named '%s' for core file named '%s'.", packageRef,
                               link.kept ? link.kept->m_name : link.name),
                QV_THROW_SITE);
        if (link.kept)
            link.kept->m_package = found->second;
    }
}

std::u16string CDownloadManifest::EnsureDateTimeStringInRoundTripFormat(std::u16string_view text)
{
    std::u16string t(text);

    // An offset suffix (+hh:mm or -hh:mm) is folded into the time, which becomes UTC.
    if (const size_t n = t.size(); n >= 6 && t[n - 3] == u':' && (t[n - 6] == u'+' || t[n - 6] == u'-')) {
        std::u16string base = t.substr(0, n - 6);
        int32_t hours = QVCore::CConvert::ToInt32(std::u16string_view(t).substr(n - 5, 2));
        int32_t minutes = QVCore::CConvert::ToInt32(std::u16string_view(t).substr(n - 2, 2));
        // UTC is local time minus the offset, hence the flipped sign: 10:20:30.1234567+02:00
        // becomes 08:20:30.1234567Z, while -05:30 adds five hours and thirty minutes.
        if (t[n - 6] == u'+') {
            hours = -hours;
            minutes = -minutes;
        }
        base += t.find(u'.') == std::u16string::npos ? u".0000000Z" : u"Z";
        t = QVCore::CDateTime::ParseExact(base, u"O", kRoundTripKind)
                .AddHours(hours)
                .AddMinutes(minutes)
                .ToString(u"O", kRoundTripKind);
    }
    // A time without a zone is taken as UTC. Empty text becomes "Z" and is rejected below.
    if (t.empty() || t.back() != u'Z')
        t.push_back(u'Z');
    // Seconds and "Z" without a fraction.
    if (t.size() >= 4 && t[t.size() - 4] == u':') {
        t.pop_back();
        t += u".0000000Z";
    }

    // At most seven fraction digits before the "Z", and a "." before them.
    size_t at = t.size() - 1;
    // Stopping at seven makes an eighth digit fail the "." test: ".12345678Z" throws and names
    // '1'. Shorter fractions such as ".123Z" pass unchanged.
    for (int digits = 0; digits < 7 && at > 0 && IsDecimalDigit(t[at - 1]); ++digits)
        --at;
    // This must precede the test below, where at - 1 would wrap around. "123Z" ends up here.
    if (at == 0) {
        // The text ran out where the "." should stand; its first character is named.
        throw QVCore::CInvalidOperationException(QVCore::Format(u"Illegal round trip format. Char '%c' not allowed.", t[0]),
                                                 QV_THROW_SITE);
    }
    if (t[at - 1] != u'.')
        throw QVCore::CInvalidOperationException(
            QVCore::Format(u"Illegal round trip format. Char '%c' not allowed.", t[at - 1]), QV_THROW_SITE);
    // Only the tail has been checked at this point; without an offset, the date and time before
    // the "." are left to the caller's ParseExact.
    return t;
}

} // namespace fileSynchronization
