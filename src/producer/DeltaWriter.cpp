#include "producer/DeltaWriter.h"

#include "producer/ContainerWriter.h"
#include "producer/XmlText.h"

#include <qvmanifestsync/PatchDeltaManifestParser.h>
#include <qvmanifestsync/PatchDeltaModel.h>
#include <qvmanifestsync/core/Exception.h>

#include "QVPatchApply.h"
#include "core/base/Convert.h"
#include "core/base/Format.h"
#include "core/base/String.h"
#include "core/crypto/Hash.h"
#include "core/io/File.h"
#include "core/io/Stream.h"
#include "core/zip/ZipArchive.h"
#include "encoded/BinaryHeader.h"
#include "encoded/Encoding.h"
#include "filesync/VersionedContainerPatcher.h"
#include "opc/VersionedContainer.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <utility>

namespace Producer {

namespace {

using Opc::CVersionedContainer;
using QVCore::CInvalidOperationException;
using QVCore::Format;

constexpr std::u16string_view kOpaqueContentType = u"application/qv.opaque+bin";
constexpr uint8_t kEncodedMagic[8] = {'Q', 'V', 'B', 'H', 'D', 'R', '0', '1'};

bool StartsWithMagic(const std::vector<uint8_t>& bytes)
{
    return bytes.size() >= sizeof kEncodedMagic && std::memcmp(bytes.data(), kEncodedMagic, 8) == 0;
}

std::vector<uint8_t> Digest(const std::vector<uint8_t>& bytes)
{
    return QVCore::Security::Cryptography::CHashAlgorithm::Sha256(bytes.data(), bytes.size());
}

// One of the two containers, opened read-only with its signature and digests checked.
class Source {
public:
    explicit Source(const std::u16string& path)
        : m_container(path, [](const QVCore::Security::Cryptography::CX509Certificate&) { return true; }, true)
    {
        QVCore::IO::Compression::CZipArchive zip(path, QVCore::IO::Compression::ZipArchiveMode::Read);
        for (const auto& entry : zip.GetEntryNames())
            m_compressed[entry] = zip.GetEntry(entry)->IsCompressed();
        for (const auto& name : m_container.GetPartNames()) {
            // The patcher addresses parts by entry name; an escaped name would address another.
            if (!m_compressed.count(name))
                throw CInvalidOperationException(
                    Format(u"Part '%s' of '%s' has an escaped entry name, which a delta cannot address", name, path),
                    QV_THROW_SITE);
            m_names.insert(name);
        }
    }

    const std::set<std::u16string>& Names() const { return m_names; }
    bool IsOpaque(const std::u16string& name) const { return m_container.GetContentType(name) == kOpaqueContentType; }
    bool IsCompressed(const std::u16string& name) const { return m_compressed.at(name); }
    // The bytes as the archive holds them, which the signature covers.
    std::vector<uint8_t> Stored(const std::u16string& name) { return m_container.COpc::GetPartBytes(name, false); }
    // The bytes as the container patcher reads them (opaque parts decoded).
    std::vector<uint8_t> Content(const std::u16string& name) { return m_container.GetPartBytes(name, false); }
    QVCore::CVersion Version() const { return m_container.GetContainerVersion(); }
    const std::u16string& Path() const { return m_container.GetPath(); }

private:
    CVersionedContainer m_container;
    std::map<std::u16string, bool> m_compressed;
    std::set<std::u16string> m_names;
};

// The salt that made an opaque part: the library can make the same bytes again only when the
// part's key and IV are one 8-byte salt.
std::vector<uint8_t> SaltOf(const std::vector<uint8_t>& stored, const std::u16string& name, const std::u16string& path)
{
    if (!StartsWithMagic(stored))
        throw CInvalidOperationException(Format(u"Opaque part '%s' of '%s' is not encoded data", name, path),
                                         QV_THROW_SITE);
    QVCore::IO::CReadOnlyRefMemoryStream stream(stored.data(), stored.size());
    const auto header = QVSerialization::CBinaryHeader::Read(stream);
    if (!header.Contains(crypto::DesKeyKey) || !header.Contains(crypto::DesIVKey) ||
        header.Get(crypto::DesKeyKey).size() != 8 || header.Get(crypto::DesKeyKey) != header.Get(crypto::DesIVKey))
        throw CInvalidOperationException(
            Format(u"Opaque part '%s' of '%s' was encoded without a salt, so its bytes cannot be made again", name,
                   path),
            QV_THROW_SITE);
    const auto& key = header.Get(crypto::DesKeyKey);
    return std::vector<uint8_t>(key.begin(), key.end());
}

std::vector<uint8_t> MakePatch(const std::vector<uint8_t>& oldBytes, const std::vector<uint8_t>& newBytes,
                               int32_t level, const std::u16string& name)
{
    static const uint8_t none = 0;
    const QVPatchCreateOptions options{sizeof(QVPatchCreateOptions), level};
    void* patch = nullptr;
    uint64_t patchSize = 0;
    const int32_t result =
        QVPatchCreate(oldBytes.empty() ? &none : oldBytes.data(), oldBytes.size(),
                      newBytes.empty() ? &none : newBytes.data(), newBytes.size(), &options, &patch, &patchSize);
    const std::unique_ptr<void, decltype(&QVPatchFree)> owned(patch, &QVPatchFree);
    if (result != QVPATCH_OK || !patch)
        throw CInvalidOperationException(
            Format(u"The patch engine could not make a patch for part '%s' (result %d)", name, result), QV_THROW_SITE);
    const auto* bytes = static_cast<const uint8_t*>(patch);
    return std::vector<uint8_t>(bytes, bytes + patchSize);
}

std::string Attribute(const char* name, const std::u16string& value)
{
    return std::string(" ") + name + "=\"" + detail::XmlEscape(QVCore::ToUtf8(value)) + "\"";
}

std::string CompressionAttribute(bool compress)
{
    return compress ? " compressionOption=\"Compressed\"" : " compressionOption=\"NotCompressed\"";
}

// The rows of the change manifest and the delta container's parts that they name.
class Plan {
public:
    explicit Plan(int32_t level) : m_level(level) {}

    void Delete(const std::u16string& name)
    {
        m_deletes += "<delete" + Attribute("packagePartName", name) + "/>";
        ++summary.deletes;
    }
    // content is what the delta container must hand back for the part.
    void Add(const std::u16string& name, std::vector<uint8_t> content, bool compress)
    {
        m_adds += "<add" + Attribute("newPartName", name) + Attribute("newContentPartName", AddContent(std::move(content))) +
                  CompressionAttribute(compress) + "/>";
        ++summary.adds;
    }
    void Rename(const std::u16string& from, const std::u16string& to, bool compress)
    {
        m_renames += "<rename" + Attribute("fromPartName", from) + Attribute("toPartName", to) +
                     CompressionAttribute(compress) + "/>";
        ++summary.renames;
    }
    void SaltOnly(const std::u16string& name, const std::vector<uint8_t>& salt, bool compress)
    {
        m_deltas += "<delta" + Attribute("packagePartName", name) +
                    Attribute("base64Salt", QVCore::CConvert::ToBase64String(salt)) + CompressionAttribute(compress) +
                    "/>";
        ++summary.saltOnly;
    }
    void Patch(const std::u16string& name, const std::vector<uint8_t>& oldContent,
               const std::vector<uint8_t>& newContent, const std::vector<uint8_t>& salt, bool compress)
    {
        const std::u16string patchName = Format(u"patches/%06d.qvp", ++m_count);
        m_parts.push_back({patchName, MakePatch(oldContent, newContent, m_level, name), u"", false, false, {}});
        m_deltas += "<delta" + Attribute("packagePartName", name) + Attribute("patchContentPartName", patchName) +
                    (salt.empty() ? std::string() : Attribute("base64Salt", QVCore::CConvert::ToBase64String(salt))) +
                    CompressionAttribute(compress) + "/>";
        ++summary.patches;
    }
    size_t LastPatchSize() const { return m_parts.back().bytes.size(); }
    void DropLastPatch()
    {
        m_parts.pop_back();
        m_deltas.erase(m_deltas.rfind("<delta"));
        --summary.patches;
    }

    std::string Document(const QVCore::CVersion& from, const QVCore::CVersion& to) const
    {
        return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<containerChangeManifest" +
               Attribute("fromVersion", from.ToString(-1)) + Attribute("toVersion", to.ToString(-1)) + ">\n<deletes>" +
               m_deletes + "</deletes>\n<adds>" + m_adds + "</adds>\n<renames>" + m_renames + "</renames>\n<deltas>" +
               m_deltas + "</deltas>\n</containerChangeManifest>\n";
    }
    std::vector<ContainerPart>& Parts() { return m_parts; }

    DeltaSummary summary;

private:
    std::u16string AddContent(std::vector<uint8_t> content)
    {
        ++m_count;
        // The delta container decodes whatever begins like encoded data, so such content travels
        // encoded itself and comes back as it was.
        if (StartsWithMagic(content)) {
            const std::u16string name = Format(u"adds/%06d.obf", m_count);
            m_parts.push_back({name, std::move(content), u"", true, true, {}});
            return name;
        }
        const std::u16string name = Format(u"adds/%06d.bin", m_count);
        m_parts.push_back({name, std::move(content), u"", true, false, {}});
        return name;
    }

    int32_t m_level;
    int32_t m_count = 0;
    std::string m_deletes, m_adds, m_renames, m_deltas;
    std::vector<ContainerPart> m_parts;
};

// Takes one name of the group of key, or none.
std::u16string Take(std::map<std::vector<uint8_t>, std::vector<std::u16string>>& groups, const std::vector<uint8_t>& key)
{
    const auto found = groups.find(key);
    if (found == groups.end() || found->second.empty())
        return {};
    std::u16string name = std::move(found->second.back());
    found->second.pop_back();
    return name;
}

void PlanChanges(Source& oldSource, Source& newSource, Plan& plan)
{
    // The patcher decides by the old container's content types whether it encodes a part, so
    // a part must be opaque in both versions or in neither.
    for (const auto& name : newSource.Names())
        if (oldSource.IsOpaque(name) != newSource.IsOpaque(name))
            throw CInvalidOperationException(
                Format(u"Part '%s' is opaque in only one of '%s' and '%s'", name, oldSource.Path(), newSource.Path()),
                QV_THROW_SITE);

    std::vector<std::u16string> oldOnly, newOnly;
    for (const auto& name : oldSource.Names())
        if (!newSource.Names().count(name))
            oldOnly.push_back(name);
    for (const auto& name : newSource.Names()) {
        if (!oldSource.Names().count(name)) {
            newOnly.push_back(name);
            continue;
        }
        const auto oldStored = oldSource.Stored(name);
        const auto newStored = newSource.Stored(name);
        if (oldStored == newStored)
            continue;
        const bool compress = newSource.IsCompressed(name);
        if (newSource.IsOpaque(name)) {
            const auto salt = SaltOf(newStored, name, newSource.Path());
            const auto newContent = Opc::DecodeOpaque(newStored);
            const auto oldContent = oldSource.Content(name);
            // An empty part cannot take a salt alone: the patcher then asks for a patch.
            if (newContent == oldContent && !newContent.empty())
                plan.SaltOnly(name, salt, compress);
            else
                plan.Patch(name, oldContent, newContent, salt, compress);
            continue;
        }
        plan.Patch(name, oldSource.Content(name), newStored, {}, compress);
        // A patch no smaller than the part itself (signatures, small parts) is worth less than
        // the part: delete it and add the new one.
        if (plan.LastPatchSize() >= newStored.size()) {
            plan.DropLastPatch();
            plan.Delete(name);
            plan.Add(name, newStored, compress);
        }
    }

    // Parts whose bytes moved to a new name are renamed; an opaque part whose content moved is
    // renamed and then given the new salt.
    std::map<std::vector<uint8_t>, std::vector<std::u16string>> byStored, byContent;
    for (const auto& name : oldOnly) {
        byStored[Digest(oldSource.Stored(name))].push_back(name);
        if (oldSource.IsOpaque(name)) {
            const auto content = oldSource.Content(name);
            if (!content.empty())
                byContent[Digest(content)].push_back(name);
        }
    }
    std::set<std::u16string> renamed;
    for (const auto& name : newOnly) {
        const auto newStored = newSource.Stored(name);
        const bool compress = newSource.IsCompressed(name);
        std::u16string from = Take(byStored, Digest(newStored));
        while (!from.empty() && renamed.count(from))
            from = Take(byStored, Digest(newStored));
        if (!from.empty()) {
            plan.Rename(from, name, compress);
            renamed.insert(from);
            continue;
        }
        if (!newSource.IsOpaque(name)) {
            plan.Add(name, newStored, compress);
            continue;
        }
        const auto salt = SaltOf(newStored, name, newSource.Path());
        auto content = Opc::DecodeOpaque(newStored);
        if (!content.empty()) {
            from = Take(byContent, Digest(content));
            while (!from.empty() && renamed.count(from))
                from = Take(byContent, Digest(content));
        }
        if (!from.empty()) {
            plan.Rename(from, name, compress);
            renamed.insert(from);
            plan.SaltOnly(name, salt, compress);
            continue;
        }
        // An added opaque part is stored with a random key; the salt row after it makes the
        // bytes that the new signature covers.
        const bool empty = content.empty();
        plan.Add(name, std::move(content), compress);
        if (empty)
            plan.Patch(name, {}, {}, salt, compress);
        else
            plan.SaltOnly(name, salt, compress);
    }
    for (const auto& name : oldOnly)
        if (!renamed.count(name))
            plan.Delete(name);
}

// Applies the delta to a copy of the old container with the library's patcher and compares the
// result with the new container part by part.
void Prove(const std::u16string& deltaFile, const std::string& document, Source& oldSource, Source& newSource,
           const std::u16string& proofFile)
{
    QVCore::IO::CFile::Copy(oldSource.Path(), proofFile, true);
    fileSynchronization::CPatchDeltaModel model(u"proof");
    model.FromVersion = oldSource.Version();
    model.ToVersion = newSource.Version();
    model.PatchDataFilePath = deltaFile;
    model.PatchDeltaManifest = std::make_shared<fileSynchronization::CPatchDeltaManifestParser>(
        std::vector<uint8_t>(document.begin(), document.end()));
    {
        fileSynchronization::CVersionedContainerPatcher patcher(proofFile);
        patcher.ApplyPatchDeltaModel(model);
        patcher.Close();
    }
    Source result(proofFile);
    const auto refuse = [&](const std::u16string& what) {
        return CInvalidOperationException(Format(u"The delta from '%s' to '%s' does not reproduce %s; it is not written",
                                                 oldSource.Path(), newSource.Path(), what),
                                          QV_THROW_SITE);
    };
    if (result.Version() != newSource.Version())
        throw refuse(u"the version");
    if (result.Names() != newSource.Names())
        throw refuse(u"the part names");
    for (const auto& name : newSource.Names())
        if (result.Stored(name) != newSource.Stored(name))
            throw refuse(Format(u"part '%s'", name));
}

} // namespace

DeltaSummary WriteDeltaContainer(const std::u16string& deltaPath, const DeltaSpec& recipe)
{
    Source oldSource(recipe.oldContainerPath);
    Source newSource(recipe.newContainerPath);
    if (oldSource.Version().CompareToInternal(newSource.Version()) >= 0)
        throw CInvalidOperationException(Format(u"The version of '%s' (%s) is not above that of '%s' (%s)",
                                                recipe.newContainerPath, newSource.Version().ToString(-1),
                                                recipe.oldContainerPath, oldSource.Version().ToString(-1)),
                                         QV_THROW_SITE);

    Plan plan(recipe.patchLevel);
    PlanChanges(oldSource, newSource, plan);
    const std::string document = plan.Document(oldSource.Version(), newSource.Version());

    VersionedContainerSpec delta;
    delta.version = newSource.Version();
    delta.created = recipe.created;
    delta.signer = recipe.signer;
    delta.parts.push_back({u"patchDeltaManifest.obf", std::vector<uint8_t>(document.begin(), document.end()), u"",
                           true, true, {}});
    for (auto& part : plan.Parts())
        delta.parts.push_back(std::move(part));
    plan.Parts().clear();

    const std::u16string partial = deltaPath + u".partial";
    const std::u16string proof = deltaPath + u".proof";
    try {
        WriteVersionedContainer(partial, delta);
        delta.parts.clear();
        Prove(partial, document, oldSource, newSource, proof);
        QVCore::IO::CFile::Delete(proof, false);
        QVCore::IO::CFile::Move(partial, deltaPath, true, false);
    } catch (...) {
        QVCore::IO::CFile::Delete(partial, false);
        QVCore::IO::CFile::Delete(proof, false);
        throw;
    }
    DeltaSummary summary = plan.summary;
    summary.size = QVCore::IO::CFile::GetSize(deltaPath);
    return summary;
}

} // namespace Producer
