// What qvsync says: lines for people (quiet, normal or verbose), one JSON object for scripts,
// and failures in the system's own words.
#pragma once

#include "qvsync/Policy.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace QVCore {
class CException;
}

namespace qvsync {

// A library failure as one line; system errors in the system's wording (strerror).
std::string Describe(const QVCore::CException& e);

// Standard output for results, standard error for warnings and failures.
class Console {
public:
    Console(bool json, bool quiet, bool verbose) : m_json(json), m_quiet(quiet), m_verbose(verbose) {}

    bool Json() const { return m_json; }
    // A result line: not with --json or -q.
    void Say(const std::string& line) const;
    // More detail: with -v only (on standard error when standard output carries JSON).
    void Detail(const std::string& line) const;
    // "qvsync: warning: ...": not with -q.
    void Warn(const std::string& line) const;
    // "qvsync: ..." for a line that says itself what it is: not with -q.
    void Notice(const std::string& line) const;
    // "qvsync: ...", always.
    void Fail(const std::string& line) const;
    // The JSON document, on standard output.
    void Print(const std::string& text) const;

private:
    bool m_json;
    bool m_quiet;
    bool m_verbose;
};

// How the run's manifest stands: its signature and, for a validly signed one, its freshness.
struct ManifestStanding {
    // The manifest's own timestamp and expires (round-trip text).
    std::string timestamp;
    std::optional<std::string> expires;
    // "valid" or "not signed" (a manifest with any other verdict is refused before any work).
    std::string signatureStatus = "not signed";
    std::optional<std::string> signer;
    std::optional<std::string> signingTime;
    // Why the signature is not valid.
    std::optional<std::string> signatureError;
    // Checked for a validly signed manifest only.
    struct Freshness {
        std::string stateFile;
        // What was accepted from the manifest's address before this run.
        std::optional<std::string> lastAcceptedTimestamp;
        std::map<std::string, std::string> lastAcceptedVersions;
        // Why this acceptance could not be recorded.
        std::optional<std::string> error;
    };
    std::optional<Freshness> freshness;
};

// How one component's local copy stands.
struct FileStatus {
    std::string key;
    std::string name;
    std::string path;
    std::string type;
    std::string manifestVersion;
    bool exists = false;
    std::optional<std::string> localVersion;
    // Why the local copy's version cannot be read (a damaged container).
    std::optional<std::string> localError;
    bool current = false;
    std::string downloadUri;
    uint64_t wholeFileSize = 0;
    // The chain from the local version to the manifest's, and its bytes.
    struct Delta {
        std::string uri;
        uint64_t size = 0;
    };
    std::vector<Delta> deltas;
    uint64_t deltaSize = 0;
    Choice choice;
    // Left behind by a synchronization that did not finish.
    std::optional<std::string> leftOverWorkingFile;
    // Its version in the manifest accepted from this address before this run.
    std::optional<std::string> lastAcceptedVersion;
    // Why the status cannot be told.
    std::optional<std::string> error;

    // "none", "deltas", "whole-file" or "error".
    const char* Action() const { return error ? "error" : HowName(choice.how); }
};

std::string StatusLines(const FileStatus& s);
// "manifest M (timestamp T): signed by S at T, expires E" or "...: not signed, no expiry".
std::string StandingLine(const std::string& manifest, const ManifestStanding& standing);
std::string StatusJson(const std::string& manifest, const ManifestStanding& standing,
                       const std::string& localFilesPath, const std::vector<FileStatus>& all);

// A component of the manifest.
struct Component {
    std::string key;
    std::string name;
};

std::string ComponentsJson(const std::vector<Component>& components);

// How a local copy's signature stands.
struct Verdict {
    std::string key;
    std::string path;
    bool valid = false;
    // "valid", "INVALID", "missing" or "cannot check".
    std::string result;
    std::optional<std::string> error;
};

std::string VerdictLine(const Verdict& v);
std::string VerdictsJson(const std::vector<Verdict>& all);

// What clean removed.
std::string RemovedJson(const std::vector<std::string>& removed);

// What reset-freshness emptied: {"reset": stateFile}.
std::string ResetJson(const std::string& stateFile);

// What update or apply did with one component (or, with --dry-run, would do).
struct Outcome {
    std::string key;
    std::string path;
    std::optional<std::string> from;
    std::string to;
    How how = How::None;
    uint64_t bytesDownloaded = 0;
    std::optional<std::string> fallbackReason;
    std::vector<std::string> warnings;
    std::optional<std::string> error;
};

std::string OutcomesJson(const std::vector<Outcome>& outcomes, bool dryRun);

// A failure of the whole command as JSON: {"error": ..., "exitCode": ...}.
std::string FailureJson(const std::string& message, int exitCode);

} // namespace qvsync
