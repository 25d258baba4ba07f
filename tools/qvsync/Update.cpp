/*
 * Brings local files to the versions that a manifest names, by a chain of deltas when the
 * session's status chooses one, and by the whole file otherwise or when that chain fails. Update
 * asks for the status, opens the folder's staging, downloads and verifies there, and only then
 * patches or installs. Apply patches from deltas already on disk, and Clean removes staged
 * downloads and stale working files. Open stagings are kept in m_stagings by folder, so files in
 * one folder share them. Update and Apply turn tool and library exceptions into the outcome's
 * error, while Clean lets them pass to its caller.
 */
#include "qvsync/Update.h"

#include "qvsync/Cli.h"
#include "qvsync/Policy.h"
#include "qvsync/WorkingFiles.h"

#include <qvmanifestsync/PatchDeltaManifestParser.h>
#include <qvmanifestsync/core/Exception.h>
#include <qvmanifestsync/qvmanifestsync.h>

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>

namespace qvsync {

using fileSynchronization::CFileSynchronizer;
using fileSynchronization::CPatchDeltaModel;
using fileSynchronization::FileType;
using qvtool::HumanSize;
using qvtool::Narrow;
using qvtool::ToolError;
using qvtool::Widen;

namespace {

// "/srv/a.qvd" gives "/srv", and a bare "a.qvd" gives "." so that the result can be opened and
// joined. The text is also the key of m_stagings, so lookups there have to come through this
// function.
std::string FolderOf(const std::string& path)
{
    const auto parent = std::filesystem::path(path).parent_path();
    return parent.empty() ? "." : parent.string();
}

// The last segment of an address's path, as written: where a host that downloads by hand puts
// a delta, beside the local copy.
std::string LastSegment(const QVCore::CUri& uri)
{
    const std::string path = Narrow(uri.GetPath());
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, which keeps the whole path as the
    // name.
    const std::string name = path.substr(path.rfind('/') + 1);
    // The name is joined to the local copy's folder: an empty one or "." would mean that folder
    // itself, and ".." its parent.
    if (name.empty() || name == "." || name == "..")
        throw ToolError("the delta address '" + Narrow(uri.ToString()) + "' names no file");
    return name;
}

// The library names the patch engine by the original platform's file; say where it was looked
// for here.
std::string PatchEngineProblem()
{
    std::string path;
    std::string why;
    // A variable that is set but empty counts as unset.
    if (const char* setting = std::getenv("QV_PATCH_APPLY_LIBRARY"); setting && *setting) {
        path = setting;
        why = "QV_PATCH_APPLY_LIBRARY";
    } else {
        Dl_info info{};
        // dladdr tells which loaded file holds CreateManifestSynchronizer, and the engine's path
        // is built from that file's folder. If it finds nothing, the bare name is left to the
        // loader's own search.
        if (::dladdr(reinterpret_cast<void*>(&CreateManifestSynchronizer), &info) && info.dli_fname)
            path = (std::filesystem::path(info.dli_fname).parent_path() / "libQVPatchApply.so").string();
        else
            path = "libQVPatchApply.so";
        why = "beside libQVManifestSynchronizer.so";
    }
    std::string detail;
    // Loads the engine once more just to obtain the loader's own reason. dlclose gives back the
    // handle if this load succeeds, and the detail then stays empty.
    if (void* engine = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL))
        ::dlclose(engine);
    else if (const char* error = ::dlerror())
        detail = std::string(": ") + error;
    return "the patch engine libQVPatchApply.so cannot be loaded; it was looked for at " + path + " (" + why + ")" +
           detail;
}

// The patch engine's failure is recognised only by "expapply" in the described text. Other library
// errors are passed on as described.
std::string DeltaFailure(const QVCore::CException& e)
{
    const std::string text = Describe(e);
    return text.find("expapply") != std::string::npos ? PatchEngineProblem() : text;
}

// The file types whose files carry their version; the others are told by size and digests.
bool CarriesVersion(FileType type)
{
    // VerifyWholeFile compares versions only for the types listed here, so a type left out is
    // accepted without that comparison.
    return type == FileType::VersionedContainer || type == FileType::SignedPackage || type == FileType::Binary ||
           type == FileType::CompressedXml;
}

// Only to say it: the signed version, without reading every part again.
std::string VersionOf(const std::string& path, FileType type)
{
    // The result goes into messages, so a library failure must not replace the message being
    // built: an unreadable version and an absent one both become "?".
    try {
        const auto version =
            CFileSynchronizer::GetLocalFileVersion(Widen(path), type, fileSynchronization::VersionCheck::Signature);
        return version ? Narrow(version->ToString()) : "?";
    } catch (const QVCore::CException&) {
        return "?";
    }
}

} // namespace

// StagingFor, InstallWholeFile and RemoveStaged must arrive at the same name for an entry, so they
// all call this. A negative size becomes 0 because the name is needed for every entry in the
// folder, even one that InstallWholeFile will refuse; cast directly, -1 would become
// 18446744073709551615.
std::string WholeFileName(const fileSynchronization::CCoreFileDesc& desc)
{
    return WholeFileStagingName(Narrow(desc.GetKey()), Narrow(desc.GetVersion().ToString()),
                                Narrow(desc.GetDownloadUri().ToString()),
                                desc.GetSize() > 0 ? static_cast<uint64_t>(desc.GetSize()) : 0);
}

// Both versions go into the name, as several deltas of one file may start from, or lead to, the
// same version. Negative sizes are treated as in WholeFileName, and ApplyDeltas refuses them
// later.
std::string DeltaFileName(const CPatchDeltaModel& model)
{
    return DeltaStagingName(Narrow(model.CoreFileKey), Narrow(model.FromVersion.ToString()),
                            Narrow(model.ToVersion.ToString()), Narrow(model.DownloadUri.ToString()),
                            model.Size > 0 ? static_cast<uint64_t>(model.Size) : 0);
}

// Records and prints a warning once per outcome, comparing the exact text. Verification can run
// twice for one file, on a staged copy and again on a fresh download, and would otherwise repeat
// its warnings.
void Updater::Warn(Outcome& outcome, const std::string& text) const
{
    if (std::find(outcome.warnings.begin(), outcome.warnings.end(), text) != outcome.warnings.end())
        return;
    outcome.warnings.push_back(text);
    m_session.Out().Warn(outcome.key + ": " + text);
}

// RefuseAddress gives the reason for a refusal, or nothing when the address may be used. Whether
// the manifest itself came from a remote source is part of that decision. Callers check before
// they fetch.
void Updater::CheckAddress(const std::string& uri) const
{
    if (const auto refusal = RefuseAddress(uri, m_session.Source().IsRemote()))
        throw ToolError(*refusal);
}

// Opens the staging of the copy's folder on first use and returns the same one afterwards, so the
// clean-up below runs once per folder. m_stagings owns the object behind the returned reference.
Staging& Updater::StagingFor(const std::string& localPath)
{
    const std::string folder = FolderOf(localPath);
    auto& slot = m_stagings[folder];
    if (slot)
        return *slot;
    slot = Staging::Open(folder, true);
    // What no entry of this manifest needs any longer (older versions, changed addresses,
    // downloads of killed runs) goes first.
    std::set<std::string> needed;
    const auto& manifest = m_session.Source().Manifest();
    // Walks the whole manifest, not just the files being updated: other entries may have downloads
    // in this same folder, and RemoveAllBut would delete those that are not listed as needed.
    for (const auto& key : manifest.GetCoreFileLookupKeys()) {
        const auto& desc = manifest.GetCoreFileDescriptor(key);
        try {
            if (FolderOf(m_session.LocalPath(Narrow(key))) != folder)
                continue;
        } catch (const ToolError&) {
            // An entry whose local path cannot be determined must not stop the update of another
            // file; it adds no names to the set.
            continue;
        }
        needed.insert(WholeFileName(desc));
        for (const auto& model : desc.GetDeltas())
            needed.insert(DeltaFileName(model));
    }
    for (const auto& removed : slot->RemoveAllBut(needed))
        m_session.Out().Detail("removed the left-over download " + removed);
    return *slot;
}

// Returns the path of a complete staged file that has passed verify. A staged copy is used if it
// still passes; otherwise the bytes are downloaded. A file that fails is removed before anything
// else happens, so a later call cannot pick it up.
std::string Updater::FetchVerified(Staging& staging, const std::string& name, const std::string& uri, uint64_t size,
                                   const Verify& verify, Outcome& outcome)
{
    const auto& out = m_session.Out();
    if (staging.HasComplete(name, size)) {
        const std::string path = staging.PathOf(name);
        try {
            // HasComplete is asked only about name and size, so the content is verified again on
            // each use.
            verify(path);
            out.Detail(uri + ": using the verified download " + path);
            return path;
        } catch (...) {
            staging.Remove(name);
            out.Detail(uri + ": the download " + path + " no longer verifies; downloading it again");
        }
    }
    // An address that ends in a slash gives an empty label, and the outcome's key is shown
    // instead.
    const std::string label = uri.substr(uri.rfind('/') + 1);
    // Runs at most twice: only round 0 can continue, and only if its download was resumed from an
    // earlier run.
    for (int round = 0;; ++round) {
        auto partial = staging.Begin(name, uri, size);
        const auto report = m_transfer.Fetch(uri, size, true, *partial, label.empty() ? outcome.key : label);
        outcome.bytesDownloaded += report.received;
        out.Detail(uri + ": " + std::to_string(report.received) + " bytes downloaded into " + staging.PathOf(name));
        if (report.resumedFrom)
            out.Detail(uri + ": resumed after the " + std::to_string(report.resumedFrom) + " bytes of an earlier run");
        const std::string path = partial->Complete();
        try {
            verify(path);
            return path;
        } catch (...) {
            // This has to come before the next Begin, which would otherwise find the bad bytes and
            // could resume after them again.
            staging.Remove(name);
            // Bytes kept from an earlier run may be what is wrong: once more from byte 0.
            if (round == 0 && report.resumedFrom > 0) {
                out.Detail(uri + ": the resumed download does not verify; downloading it whole");
                continue;
            }
            throw;
        }
    }
}

// Checks a downloaded delta and loads its change set into the model. The patching step later
// receives these same models, so this must run for each of them, including deltas that were on
// disk already.
void Updater::VerifyDelta(CPatchDeltaModel& model, const std::string& path) const
{
    const std::string uri = Narrow(model.DownloadUri.ToString());
    try {
        // Signature, signer, part digests and the change set.
        model.FinalizePatchDataDownload(Widen(path));
    } catch (const QVCore::CException& e) {
        const std::string advice = Session::TrustAdvice();
        throw ToolError("delta " + uri + " is refused: " + Describe(e) + (advice.empty() ? "" : "; " + advice));
    }
    const auto& set = *model.PatchDeltaManifest;
    // A valid signature does not show that this is the announced link of the chain: if the
    // manifest lists 1.0 to 1.1 and the file leads from 1.0 to 1.2, it is refused here.
    if (!(set.GetFromVersion() == model.FromVersion) || !(set.GetToVersion() == model.ToVersion))
        throw ToolError("delta " + uri + " leads from " + Narrow(set.GetFromVersion().ToString()) + " to " +
                        Narrow(set.GetToVersion().ToString()) + ", not from " + Narrow(model.FromVersion.ToString()) +
                        " to " + Narrow(model.ToVersion.ToString()));
}

void Updater::VerifyWholeFile(const std::string& key, const std::string& path, Outcome& outcome) const
{
    const auto& desc = m_session.Descriptor(key);
    const std::string uri = Narrow(desc.GetDownloadUri().ToString());
    // What the manifest announces comes first: a validly signed file of another product or
    // version is still not this one.
    try {
        // The call raises when the file does not match, and returns the names of digest algorithms
        // it does not know. Those lead to a warning, not a refusal.
        for (const auto& unknown : CFileSynchronizer::VerifyFileAgainstDescriptor(Widen(path), desc))
            Warn(outcome, "the manifest's digest algorithm '" + Narrow(unknown) + "' is unknown here; it is not checked");
    } catch (const QVCore::CException& e) {
        throw ToolError(uri + " is refused: " + Describe(e));
    }
    bool valid = false;
    try {
        // The check can fail in two ways, by raising or by returning false, and both refuse the
        // file. The trust advice is added only to the second.
        valid = m_session.Sync().IsLocalFileSignatureValid(Widen(key), Widen(path));
    } catch (const QVCore::CException& e) {
        throw ToolError(uri + " is refused: " + Describe(e));
    }
    if (!valid) {
        const std::string advice = Session::TrustAdvice();
        throw ToolError(uri + " is refused: its signature is not valid" + (advice.empty() ? "" : "; " + advice));
    }
    if (CarriesVersion(desc.GetType())) {
        // The signature check has just read every part.
        const auto version =
            CFileSynchronizer::GetLocalFileVersion(Widen(path), desc.GetType(), fileSynchronization::VersionCheck::Signature);
        // A file without a readable version is refused as well, and the message then shows "?" for
        // it.
        if (!version || version->CompareToInternal(desc.GetVersion()) != 0)
            throw ToolError(uri + " is refused: it is version " + VersionOf(path, desc.GetType()) +
                            ", the manifest names " + Narrow(desc.GetVersion().ToString()));
    }
}

// Removes the whole file and every delta the manifest lists for the key, not just those used, so
// deltas fetched before a chain failed go too. Update skips this on a dry run, because Apply is to
// find those downloads later.
void Updater::RemoveStaged(const std::string& key, Staging& staging) const
{
    const auto& desc = m_session.Descriptor(key);
    staging.Remove(WholeFileName(desc));
    for (const auto& model : desc.GetDeltas())
        staging.Remove(DeltaFileName(model));
}

// With a staging, the deltas are downloaded into it; with a null one, they must be on disk
// already. Every delta is verified before the local copy is touched. The models come by value
// because verification changes them.
void Updater::ApplyDeltas(const FileStatus& s, std::vector<CPatchDeltaModel> models, Staging* staging,
                          Outcome& outcome)
{
    const bool dryRun = m_session.Opts().dryRun;
    if (models.size() != s.deltas.size())
        throw ToolError("the delta chain changed while it was read");
    for (auto& model : models) {
        const std::string uri = Narrow(model.DownloadUri.ToString());
        // Checked before the cast, which would turn a negative size into a huge download limit.
        if (model.Size < 0)
            throw ToolError("the manifest announces " + std::to_string(model.Size) + " bytes for " + uri);
        const auto size = static_cast<uint64_t>(model.Size);
        const Verify verify = [&](const std::string& path) { VerifyDelta(model, path); };
        if (staging) {
            CheckAddress(uri);
            FetchVerified(*staging, DeltaFileName(model), uri, size, verify, outcome);
            continue;
        }
        // Apply: nothing is downloaded; a delta is staged already, or lies beside the copy.
        const std::string beside = (std::filesystem::path(FolderOf(s.path)) / LastSegment(model.DownloadUri)).string();
        // A complete staged delta is preferred to one beside the copy. For "/srv/a.qvd" and an
        // address ending in "/d/1-2.bin", the second place is "/srv/1-2.bin".
        if (m_stagings.count(FolderOf(s.path)) && m_stagings.at(FolderOf(s.path))->HasComplete(DeltaFileName(model), size))
            verify(m_stagings.at(FolderOf(s.path))->PathOf(DeltaFileName(model)));
        else if (std::filesystem::is_regular_file(beside))
            verify(beside);
        else
            throw ToolError("delta " + uri + " has not been downloaded (qvsync update --dry-run downloads the chain)");
    }
    // A dry run ends here, with the chain verified and the local copy unchanged.
    if (dryRun)
        return;
    for (const auto& removed : RemoveStaleWorkingFiles(s.path))
        Warn(outcome, "removed the left-over working file " + removed);
    // The whole chain is handed over in one call, in the order in which the status gave it.
    m_session.Files().SyncFileByPatching(Widen(s.path), models);
}

// Fetches and verifies in the staging folder first. A refusal raises before Install is reached, so
// the existing copy stays as it was.
void Updater::InstallWholeFile(const FileStatus& s, Staging& staging, Outcome& outcome)
{
    CheckAddress(s.downloadUri);
    const auto& desc = m_session.Descriptor(s.key);
    if (desc.GetSize() < 0)
        throw ToolError("the manifest announces " + std::to_string(desc.GetSize()) + " bytes for " + s.downloadUri);
    const std::string name = WholeFileName(desc);
    FetchVerified(staging, name, s.downloadUri, s.wholeFileSize,
                  [&](const std::string& path) { VerifyWholeFile(s.key, path, outcome); }, outcome);
    if (!m_session.Opts().dryRun)
        staging.Install(name, s.path);
}

Outcome Updater::Update(const std::string& key)
{
    const auto& out = m_session.Out();
    const bool dryRun = m_session.Opts().dryRun;
    Outcome o;
    o.key = key;
    try {
        // A copy that deltas are to bring forward is read in full by the synchronization itself,
        // which checks every part of its working copy; when that finds it damaged, the whole file
        // follows below. Reading it in full here too would only do that work twice. A copy found
        // current, or one for the whole file, is read in full here: a damaged current copy is
        // replaced, and the reason is told.
        std::vector<CPatchDeltaModel> chain;
        FileStatus s = m_session.Status(key, fileSynchronization::VersionCheck::Signature, &chain);
        // An unusable status or any choice but deltas leads to a second, full reading. The chain
        // is emptied first so that it holds only what the second call gives.
        if (s.error || s.choice.how != How::Deltas) {
            chain.clear();
            s = m_session.Status(key, fileSynchronization::VersionCheck::Full, &chain);
        }
        o.path = s.path;
        o.from = s.localVersion;
        o.to = s.manifestVersion;
        o.how = s.choice.how;
        o.fallbackReason = s.choice.reason;
        if (s.error)
            throw ToolError(*s.error);
        // Returns before StagingFor, so a current file neither opens a staging folder nor triggers
        // its clean-up.
        if (o.how == How::None) {
            out.Say(key + ": current (" + s.localVersion.value_or("?") + ")");
            return o;
        }
        Staging& staging = StagingFor(s.path);
        const std::string from = s.exists ? s.localVersion.value_or("?") : "missing";
        const std::string done = dryRun ? "downloaded and verified, not applied" : "now at " + s.manifestVersion;
        if (o.how == How::Deltas) {
            out.Say(key + ": " + from + " -> " + s.manifestVersion + " by " + std::to_string(s.deltas.size()) +
                    " delta file(s), " + HumanSize(s.deltaSize));
            try {
                ApplyDeltas(s, std::move(chain), &staging, o);
                if (!dryRun)
                    RemoveStaged(key, staging);
                out.Say(key + ": " + done + " (deltas" + (dryRun ? "" : " applied") + ")");
                // Success returns from inside the try; reaching the code after the catches means
                // that the chain failed.
                return o;
            } catch (const ToolError& e) {
                // A failure of the chain is not yet a failure of the update: it becomes the
                // fallback reason, and the whole file is tried with the same status and staging.
                o.fallbackReason = std::string("the delta chain failed: ") + e.what();
            } catch (const QVCore::CException& e) {
                o.fallbackReason = "the delta chain failed: " + DeltaFailure(e);
            }
            o.how = How::WholeFile;
            Warn(o, *o.fallbackReason + "; falling back to the whole file");
        }
        // The reason is added only if the status itself chose the whole file. After a failed chain
        // s.choice.how is still Deltas, and the warning above has already told it.
        out.Say(key + ": " + from + " -> " + s.manifestVersion + " by the whole file, " + HumanSize(s.wholeFileSize) +
                (o.fallbackReason && s.choice.how == How::WholeFile ? " (" + *o.fallbackReason + ")" : ""));
        InstallWholeFile(s, staging, o);
        if (!dryRun)
            RemoveStaged(key, staging);
        // After a real install the version is read back from the file in place, not taken from the
        // manifest.
        out.Say(key + ": " + (dryRun ? done : "now at " + VersionOf(s.path, m_session.Descriptor(key).GetType())) +
                " (whole file)");
    } catch (const ToolError& e) {
        // What was filled in before the failure, such as the path, the versions and the method,
        // stays in the outcome beside the error.
        o.error = e.what();
    } catch (const QVCore::CException& e) {
        o.error = Describe(e);
    }
    return o;
}

Outcome Updater::Apply(const std::string& key)
{
    const auto& out = m_session.Out();
    Outcome o;
    o.key = key;
    o.how = How::Deltas;
    try {
        // There is no whole file to fall back to here: the synchronization's own check of every
        // part of its copy is the one that counts.
        std::vector<CPatchDeltaModel> chain;
        const FileStatus s = m_session.Status(key, fileSynchronization::VersionCheck::Signature, &chain);
        o.path = s.path;
        o.from = s.localVersion;
        o.to = s.manifestVersion;
        if (s.error)
            throw ToolError(*s.error);
        // Must come before the test for an empty chain, since a current copy needs no deltas and
        // would be reported as an error there.
        if (s.current) {
            o.how = How::None;
            out.Say(key + ": already current (" + s.localVersion.value_or("?") + ")");
            return o;
        }
        if (s.deltas.empty())
            throw ToolError("no delta chain leads from the local copy to " + s.manifestVersion +
                            (s.choice.reason ? " (" + *s.choice.reason + ")" : ""));
        const std::string folder = FolderOf(s.path);
        // Open may give nothing here; ApplyDeltas then looks only beside the copy. An opened
        // staging is put into m_stagings because ApplyDeltas searches there when it is passed a
        // null one.
        if (auto staging = Staging::Open(folder, false))
            m_stagings[folder] = std::move(staging);
        ApplyDeltas(s, std::move(chain), nullptr, o);
        // Only staged downloads are removed; deltas that were placed beside the copy stay.
        if (m_stagings.count(folder))
            RemoveStaged(key, *m_stagings.at(folder));
        // The synchronization leaves the copy at the manifest's version (it checks the version
        // as it installs the file), or finds it there already: it need not be read again.
        out.Say(key + ": " + s.localVersion.value_or("?") + " -> " + s.manifestVersion);
    } catch (const ToolError& e) {
        o.error = e.what();
    } catch (const QVCore::CException& e) {
        // Patching is the main work here, so a missing patch engine is explained in full. Update's
        // last handler does not need this, as its chain failures are caught earlier.
        o.error = DeltaFailure(e);
    }
    return o;
}

// Removes the staged downloads in the folders of the given keys, and the stale working files of
// versioned containers, and returns the names of what went.
std::vector<std::string> Updater::Clean(const std::vector<std::string>& keys)
{
    std::vector<std::string> removed;
    std::set<std::string> folders;
    for (const auto& key : keys) {
        const std::string path = m_session.LocalPath(key);
        const std::string folder = FolderOf(path);
        // The staging folder stays locked until the working files are gone too.
        if (folders.insert(folder).second)
            if (auto staging = Staging::Open(folder, false)) {
                // The empty set keeps nothing, unlike in StagingFor, so downloads the manifest
                // still needs go as well, including those of other files in the folder.
                const auto gone = staging->RemoveAllBut({});
                removed.insert(removed.end(), gone.begin(), gone.end());
                m_stagings[folder] = std::move(staging);
            }
        if (m_session.Descriptor(key).GetType() == FileType::VersionedContainer) {
            const auto gone = RemoveStaleWorkingFiles(path);
            removed.insert(removed.end(), gone.begin(), gone.end());
        }
    }
    return removed;
}

} // namespace qvsync
