#include "producer/DeltaWriter.h"

#include "producer/ContainerWriter.h"
#include "producer/DeltaPlanner.h"
#include "producer/XmlText.h"

#include <qvmanifestsync/PatchDeltaManifestParser.h>
#include <qvmanifestsync/PatchDeltaModel.h>
#include <qvmanifestsync/core/Exception.h>

#include "QVPatchApply.h"
#include "core/base/Convert.h"
#include "core/base/Format.h"
#include "core/base/Parallel.h"
#include "core/base/String.h"
#include "core/crypto/Hash.h"
#include "core/io/File.h"
#include "filesync/VersionedContainerPatcher.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <numeric>
#include <thread>
#include <optional>
#include <utility>

namespace Producer {

namespace {

using detail::DeltaPlan;
using detail::DeltaSource;
using detail::PlannedPatch;
using detail::PlannedRow;
using QVCore::CInvalidOperationException;
using QVCore::Format;

std::vector<uint8_t> MakePatch(const uint8_t* oldBytes, size_t oldSize, const std::vector<uint8_t>& newBytes,
                               int32_t level, const std::u16string& name)
{
    static const uint8_t none = 0;
    const QVPatchCreateOptions options{sizeof(QVPatchCreateOptions), level};
    void* patch = nullptr;
    uint64_t patchSize = 0;
    const int32_t result = QVPatchCreate(oldSize ? oldBytes : &none, oldSize, newBytes.empty() ? &none : newBytes.data(),
                                         newBytes.size(), &options, &patch, &patchSize);
    const std::unique_ptr<void, decltype(&QVPatchFree)> owned(patch, &QVPatchFree);
    if (result != QVPATCH_OK || !patch)
        throw CInvalidOperationException(
            Format(u"The patch engine could not make a patch for part '%s' (result %d)", name, result), QV_THROW_SITE);
    const auto* bytes = static_cast<const uint8_t*>(patch);
    return std::vector<uint8_t>(bytes, bytes + patchSize);
}

// Memory that the patches being made may hold together: each holds its reference joined and the
// engine's tables, a few times the bytes it reads and writes.
class MemoryBudget {
public:
    explicit MemoryBudget(uint64_t limit) : m_free(limit) {}
    void Acquire(uint64_t bytes)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_free >= bytes; });
        m_free -= bytes;
    }
    void Release(uint64_t bytes)
    {
        {
            std::lock_guard lock(m_mutex);
            m_free += bytes;
        }
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    uint64_t m_free;
};

uint64_t Footprint(const PlannedPatch& patch)
{
    uint64_t bytes = patch.content->size();
    for (const auto* piece : patch.reference)
        bytes += piece->size();
    return 3 * bytes + (32ull << 20);
}

// Every patch of the plan on all cores, the largest first; the results do not depend on the order.
std::vector<std::vector<uint8_t>> MakePatches(const DeltaPlan& plan, const DeltaSpec& recipe)
{
    const size_t count = plan.patches.size();
    std::vector<size_t> order(count);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return Footprint(plan.patches[a]) > Footprint(plan.patches[b]); });
    uint64_t largest = 0, total = 0;
    for (const auto& patch : plan.patches) {
        largest = std::max(largest, Footprint(patch));
        total += patch.content->size();
    }
    MemoryBudget budget(std::max<uint64_t>(largest, 2ull << 30));
    std::mutex progressMutex;
    uint64_t done = 0;
    if (recipe.progress)
        recipe.progress(0, total);

    std::vector<std::vector<uint8_t>> patches(count);
    const size_t threads = recipe.threads ? recipe.threads : QVCore::CoreCount();
    const auto errors = QVCore::RunOnCores(count, threads, [&](size_t i) {
        const PlannedPatch& patch = plan.patches[order[i]];
        const uint64_t footprint = Footprint(patch);
        budget.Acquire(footprint);
        try {
            if (patch.reference.size() == 1) {
                const auto& only = *patch.reference.front();
                patches[order[i]] = MakePatch(only.data(), only.size(), *patch.content, recipe.patchLevel, patch.target);
            } else {
                std::vector<uint8_t> joined;
                for (const auto* piece : patch.reference)
                    joined.insert(joined.end(), piece->begin(), piece->end());
                patches[order[i]] = MakePatch(joined.data(), joined.size(), *patch.content, recipe.patchLevel, patch.target);
            }
        } catch (...) {
            budget.Release(footprint);
            throw;
        }
        budget.Release(footprint);
        if (recipe.progress) {
            std::lock_guard lock(progressMutex);
            done += patch.content->size();
            recipe.progress(done, total);
        }
    });
    for (const auto& error : errors)
        if (error)
            std::rethrow_exception(error);
    return patches;
}

std::string Attribute(const char* name, const std::u16string& value)
{
    return std::string(" ") + name + "=\"" + detail::XmlEscape(QVCore::ToUtf8(value)) + "\"";
}

std::string CompressionAttribute(bool compress)
{
    return compress ? " compressionOption=\"Compressed\"" : " compressionOption=\"NotCompressed\"";
}

// A salt made from the content, so that the delta's own opaque parts, and so the delta, are the
// same bytes whenever the same delta is made.
std::vector<uint8_t> ContentSalt(const std::vector<uint8_t>& content)
{
    auto digest = QVCore::Security::Cryptography::CHashAlgorithm::Sha256(content.data(), content.size());
    digest.resize(8);
    return digest;
}

// The change manifest and the delta container's parts that its rows name.
class Document {
public:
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
    // A patch row; a row that continues a patch group names the group's patch part.
    void Patch(const PlannedRow& row, std::vector<uint8_t> patch)
    {
        if (!row.continuation) {
            m_patchName = Format(u"patches/%06d.qvp", ++m_count);
            m_parts.push_back({m_patchName, std::move(patch), u"", false, false, {}});
        }
        m_deltas += "<delta" + Attribute("packagePartName", row.name) + Attribute("patchContentPartName", m_patchName) +
                    (row.salt.empty() ? std::string() : Attribute("base64Salt", QVCore::CConvert::ToBase64String(row.salt)));
        if (row.contentSize >= 0) {
            m_deltas += " contentSize=\"" + std::to_string(row.contentSize) + "\"";
            summary.format = 2;
        }
        if (row.references) {
            std::u16string names;
            for (const auto& reference : *row.references)
                names += (names.empty() ? u"" : u" ") + reference;
            m_deltas += Attribute("referencePartNames", names);
            summary.format = 2;
            ++summary.withReferences;
        }
        m_deltas += CompressionAttribute(row.compress) + "/>";
        ++summary.patches;
    }

    std::string Text(const QVCore::CVersion& from, const QVCore::CVersion& to) const
    {
        // A change set that uses reference parts is refused whole by readers of format 1.
        const std::string root = summary.format == 1 ? "containerChangeManifest" : "extendedContainerChangeManifest";
        // A list without rows is left out: readers take a missing list for an empty one.
        const auto list = [](const char* name, const std::string& rows) {
            return rows.empty() ? std::string() : "<" + std::string(name) + ">" + rows + "</" + name + ">\n";
        };
        return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<" + root +
               (summary.format == 1 ? std::string() : " formatVersion=\"" + std::to_string(summary.format) + "\"") +
               Attribute("fromVersion", from.ToString(-1)) + Attribute("toVersion", to.ToString(-1)) + ">\n" +
               list("deletes", m_deletes) + list("adds", m_adds) + list("renames", m_renames) +
               list("deltas", m_deltas) + "</" + root + ">\n";
    }
    std::vector<ContainerPart>& Parts() { return m_parts; }

    DeltaSummary summary;

private:
    std::u16string AddContent(std::vector<uint8_t> content)
    {
        ++m_count;
        // The delta container decodes whatever begins like encoded data, so such content travels
        // encoded itself and comes back as it was.
        if (detail::BeginsLikeEncodedData(content)) {
            const std::u16string name = Format(u"adds/%06d.obf", m_count);
            auto salt = ContentSalt(content);
            m_parts.push_back({name, std::move(content), u"", true, true, std::move(salt)});
            return name;
        }
        const std::u16string name = Format(u"adds/%06d.bin", m_count);
        m_parts.push_back({name, std::move(content), u"", true, false, {}});
        return name;
    }

    int32_t m_count = 0;
    std::u16string m_patchName;
    std::string m_deletes, m_adds, m_renames, m_deltas;
    std::vector<ContainerPart> m_parts;
};

// The rows in plan order, with the patches made. A plain part whose patch is no smaller than the
// part itself (signatures, small parts) is worth less than the part: it is deleted and added.
void WriteRows(const DeltaPlan& plan, std::vector<std::vector<uint8_t>>& patches, const DeltaSource& oldSource,
               Document& document)
{
    for (const PlannedRow& row : plan.rows) {
        switch (row.kind) {
        case PlannedRow::Kind::Delete:
            document.Delete(row.name);
            break;
        case PlannedRow::Kind::Add:
            document.Add(row.name, row.addContent, row.compress);
            break;
        case PlannedRow::Kind::Rename:
            document.Rename(row.from, row.name, row.compress);
            break;
        case PlannedRow::Kind::SaltOnly:
            document.SaltOnly(row.name, row.salt, row.compress);
            break;
        case PlannedRow::Kind::Patch: {
            const PlannedPatch& patch = plan.patches[row.patch];
            if (row.continuation) {
                document.Patch(row, {});
            } else if (patch.replaceable && !patch.oldContentRead && patches[row.patch].size() >= patch.content->size()) {
                if (oldSource.Has(patch.target))
                    document.Delete(patch.target);
                // The row's spelling types the part plain, so the added bytes are stored as they are.
                document.Add(row.name, *patch.content, row.compress);
            } else {
                document.Patch(row, std::move(patches[row.patch]));
            }
            break;
        }
        }
    }
}

// Applies the delta with the library's patcher, open on a copy of the old container, and compares
// the result with the new container part by part.
void Prove(const std::u16string& deltaFile, const std::string& document, DeltaSource& oldSource,
           DeltaSource& newSource, fileSynchronization::CVersionedContainerPatcher& patcher,
           const std::u16string& proofFile, size_t threads)
{
    fileSynchronization::CPatchDeltaModel model(u"proof");
    model.FromVersion = oldSource.Version();
    model.ToVersion = newSource.Version();
    model.PatchDataFilePath = deltaFile;
    model.PatchDeltaManifest = std::make_shared<fileSynchronization::CPatchDeltaManifestParser>(
        std::vector<uint8_t>(document.begin(), document.end()));
    patcher.ApplyPatchDeltaModel(model);
    patcher.Close();
    DeltaSource result(proofFile, threads);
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
    if (recipe.changeManifestFormat != 1 && recipe.changeManifestFormat != 2)
        throw QVCore::CArgumentException(u"changeManifestFormat", u"The change manifest format is 1 or 2", QV_THROW_SITE);
    // Both containers are read, verified and decoded at the same time; a failure of the old one
    // is raised first, as when they are read in turn.
    std::optional<DeltaSource> sources[2];
    const std::u16string* paths[2] = {&recipe.oldContainerPath, &recipe.newContainerPath};
    for (const auto& error : QVCore::RunOnCores(2, 2, [&](size_t i) { sources[i].emplace(*paths[i], recipe.threads); }))
        if (error)
            std::rethrow_exception(error);
    DeltaSource& oldSource = *sources[0];
    DeltaSource& newSource = *sources[1];
    if (oldSource.Version().CompareToInternal(newSource.Version()) >= 0)
        throw CInvalidOperationException(Format(u"The version of '%s' (%s) is not above that of '%s' (%s)",
                                                recipe.newContainerPath, newSource.Version().ToString(-1),
                                                recipe.oldContainerPath, oldSource.Version().ToString(-1)),
                                         QV_THROW_SITE);

    detail::PlanOptions options;
    options.references = recipe.changeManifestFormat >= 2;
    options.threads = recipe.threads;
    const DeltaPlan plan = detail::PlanDelta(oldSource, newSource, options);

    const std::u16string partial = deltaPath + u".partial";
    const std::u16string proof = deltaPath + u".proof";
    std::optional<fileSynchronization::CVersionedContainerPatcher> patcher;
    Document document;
    try {
        // The proof's patcher copies the old container and opens the copy (checking it as a host
        // does) while the patches are made.
        std::vector<std::vector<uint8_t>> patches;
        std::exception_ptr opening;
        {
            const std::jthread opener([&] {
                try {
                    QVCore::IO::CFile::Copy(oldSource.Path(), proof, true);
                    patcher.emplace(proof);
                } catch (...) {
                    opening = std::current_exception();
                }
            });
            patches = MakePatches(plan, recipe);
        }
        if (opening)
            std::rethrow_exception(opening);
        WriteRows(plan, patches, oldSource, document);
        const std::string text = document.Text(oldSource.Version(), newSource.Version());

        VersionedContainerSpec delta;
        delta.version = newSource.Version();
        delta.created = recipe.created;
        delta.signer = recipe.signer;
        std::vector<uint8_t> manifest(text.begin(), text.end());
        auto salt = ContentSalt(manifest);
        // Stored: its encoded bytes are deflated and enciphered already.
        delta.parts.push_back({u"patchDeltaManifest.obf", std::move(manifest), u"", false, true, std::move(salt)});
        for (auto& part : document.Parts())
            delta.parts.push_back(std::move(part));
        document.Parts().clear();

        WriteVersionedContainer(partial, delta);
        delta.parts.clear();
        Prove(partial, text, oldSource, newSource, *patcher, proof, recipe.threads);
        patcher.reset();
        QVCore::IO::CFile::Delete(proof, false);
        QVCore::IO::CFile::Move(partial, deltaPath, true, false);
    } catch (...) {
        patcher.reset();
        QVCore::IO::CFile::Delete(partial, false);
        QVCore::IO::CFile::Delete(proof, false);
        throw;
    }
    DeltaSummary summary = document.summary;
    summary.movedAndPatched = plan.counts.movedAndPatched;
    summary.size = QVCore::IO::CFile::GetSize(deltaPath);
    return summary;
}

} // namespace Producer
