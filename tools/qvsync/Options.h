// The command line of qvsync: what it may say, checked as a whole before any work starts.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qvsync {

// How update brings a stale copy up: by its delta chain, by the whole file, or by whichever
// downloads fewer bytes.
enum class Prefer { Auto, Deltas, Whole };

struct Options {
    bool help = false;
    bool version = false;
    std::string command;
    std::vector<std::string> keys;

    std::string manifest;
    // Exactly one of dir and config.
    std::optional<std::string> dir;
    std::optional<std::string> config;
    std::optional<std::string> file;
    std::optional<std::string> log;
    std::optional<std::string> verbosity;
    std::optional<std::string> trust;
    std::optional<std::string> manifestTrust;
    // Refuse a manifest without a detached signature (also the configuration's setting).
    bool requireSignedManifest = false;

    bool json = false;
    bool quiet = false;
    bool verbose = false;
    // Forced on or off; unset: when standard error is a terminal.
    std::optional<bool> progress;

    bool dryRun = false;
    bool createDir = false;
    Prefer prefer = Prefer::Auto;
    // Overrides each transfer's deadline.
    std::optional<int> timeoutSeconds;
    int retries = 3;
};

// The usage text: --help prints it, and the manual page is made from it.
extern const char* const kUsage;
extern const char* const kVersion;

// Raises qvtool::UsageError for anything the command line gets wrong.
Options ParseOptions(const std::vector<std::string>& argv);

// Whether the command line asks for JSON, read even from a command line that does not parse, so
// that its usage error is JSON too.
bool AsksForJson(const std::vector<std::string>& argv);

} // namespace qvsync
