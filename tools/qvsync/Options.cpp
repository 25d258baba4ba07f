/*
 * Turns the command line into an Options value or raises UsageError with a message for the user.
 * ParseOptions splits the arguments with qvtool::Args according to the name tables, checks each
 * value as it copies it, and leaves the rules that span several options to CheckCombinations at
 * the end. AsksForJson stands apart: it scans the raw arguments and so gives an answer even for a
 * command line that ParseOptions refuses. Apart from looking up whether the trust paths exist,
 * nothing here touches the file system.
 */
#include "qvsync/Options.h"

#include "qvsync/Cli.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>

namespace qvsync {

using qvtool::UsageError;

const char* const kVersion = "qvsync 1.0.0";

// Written by hand: the commands, options and defaults named here are not derived from the tables
// below, so a change to either has to be made in both.
const char* const kUsage = R"(Usage: qvsync --manifest MANIFEST (--dir DIR | --config FILE) [OPTIONS] COMMAND [KEY...]
  or:  qvsync reset-freshness

Keeps the local copies of a download manifest's core files current. Everything it downloads
stays in the staging folder DIR/.qvsync until it is verified; nothing else beside the local
copies is ever written or removed.

The manifest's detached signature MANIFEST.p7s is checked whenever it is there: a bad one, an
untrusted signer or an expired manifest are refused, and so is a signed manifest older than
the one accepted from the same address before. A manifest without a signature is used with a
warning, or refused with --require-signed-manifest.

Commands:
  list                 the manifest's components (key and file name)
  status [KEY...]      how each local copy stands: current, or what to download and how much;
                       exit status 100 when an update is available
  verify [KEY...]      checks the signature of each local copy
  update [KEY...]      downloads, verifies and installs what each stale copy needs: its delta
                       chain, or the whole file when there is no chain, when the chain is not
                       smaller, or when a delta fails; interrupted downloads resume
  apply KEY            applies the delta chain from files already downloaded: in the staging
                       folder (by 'update --dry-run'), else beside the local copy under the
                       last segment of each delta's address
  clean [KEY...]       removes everything in the staging folder and left-over working files
  reset-freshness      forgets which signed manifest was accepted from each address, so that
                       the next one of every address is taken as the first (for a damaged
                       freshness state, or a publisher that started again)
Without KEY, a command works on every component.

Options:
  --manifest PATH|URI  the download manifest: a file, or a file://, http:// or https:// address;
                       a manifest fetched over http or https may name only http and https
                       addresses
  --dir DIR            the folder of the local copies
  --config FILE        a synchronizer configuration file (instead of --dir); it names the folder
                       and the trace log
  --file PATH          the local copy of the one KEY given, instead of DIR/<name>
  --create-dir         update: create DIR when it does not exist
  --dry-run            update: download and verify everything, install nothing
  --prefer WAY         update: deltas, whole or auto (default: the deltas when they are fewer
                       bytes than the whole file)
  --timeout SECONDS    the deadline of each transfer (default: 30 seconds and one more for
                       every 16 KiB)
  --retries N          how often a transfer that failed for a passing reason (a reset, a
                       timeout, a server error) is tried again, with growing pauses (default 3)
  --log FILE           the trace log (default $XDG_STATE_HOME/qvsync/qvsync.log)
  --verbosity LEVEL    Off, Critical, Error, Warning, Information (default), Verbose, All
  --trust ROOTS        trust anchors of container signers, a PEM file or folder, or "system"
                       (sets QV_TRUSTED_ROOTS)
  --manifest-trust ROOTS
                       trust anchors of manifest signers, a PEM file or folder (sets
                       QV_MANIFEST_ROOTS; unset, those of QV_TRUSTED_ROOTS serve)
  --require-signed-manifest
                       refuse a manifest without a signature (also <manifestSignature
                       required="true"/> in the configuration file)
  --json               print one JSON object, failures included
  -q, --quiet          print only failures
  -v, --verbose        also print each transfer, resumption, retry and removal
  --progress, --no-progress
                       draw progress bars even when standard error is no terminal, or never
  -h, --help           print this help
  --version            print the version
Exit status: 0 on success, 1 when something fails, 2 for a usage error; status exits with 100
when an update is available.
)";

namespace {

// Names are spelled without their dashes. Those in kFlags stand alone and those in kOptions take a
// value. ParseOptions asks for them by the same spelling, so a new option needs an entry here as
// well as a line there.
const std::set<std::string> kFlags = {"help",     "version",     "json",    "quiet",      "verbose",
                                      "progress", "no-progress", "dry-run", "create-dir", "require-signed-manifest"};
const std::set<std::string> kOptions = {"manifest", "dir",    "config",  "file",    "log",           "verbosity",
                                        "trust",    "prefer", "timeout", "retries", "manifest-trust"};
const std::map<char, std::string> kShortNames = {{'h', "help"}, {'q', "quiet"}, {'v', "verbose"}};
// An operand is a command only if it is in this set. Those with rules of their own, such as apply,
// are compared by name in CheckCombinations.
const std::set<std::string> kCommands = {"list", "status", "verify", "update", "apply", "clean", "reset-freshness"};

// A whole decimal number within [low, high].
int Number(const std::string& name, const std::string& text, int low, int high)
{
    // Nine digits at most, because 999999999 still fits a 32-bit int and std::stoi cannot
    // overflow. Signs, spaces and an empty text fail the digit test. "007" is read as 7, but ten
    // characters are refused even when most are zeros.
    const bool digits = !text.empty() && text.size() <= 9 &&
                        std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    // The -1 only keeps std::stoi away from text it would throw on; digits decides below, whatever
    // low is.
    const int value = digits ? std::stoi(text) : -1;
    if (!digits || value < low || value > high)
        throw UsageError("--" + name + " takes a whole number from " + std::to_string(low) + " to " +
                         std::to_string(high) + ", not '" + text + "'");
    return value;
}

// An option that names a file or folder may not be empty.
std::optional<std::string> NonEmpty(const qvtool::Args& args, const std::string& name)
{
    // An option that was not given stays unset and passes; only one given with an empty value is
    // refused.
    auto value = args.Option(name);
    if (value && value->empty())
        throw UsageError("--" + name + " needs a non-empty value");
    return value;
}

// Called before any work starts, so that a mistyped path is reported as a usage error. Either a
// file or a folder will do, and a symbolic link counts by its target.
void MustExist(const std::string& name, const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        throw UsageError("--" + name + " names '" + path + "', which does not exist");
}

// Rules that need several options at once. They are tried in order and the first one broken is
// reported, so the command that needs no manifest is dealt with before --manifest becomes
// compulsory.
void CheckCombinations(const Options& o)
{
    if (o.command == "reset-freshness") {
        // It forgets every address; one named here would suggest otherwise.
        if (!o.keys.empty() || !o.manifest.empty())
            throw UsageError("reset-freshness forgets what was accepted from every address: it takes no KEY and no --manifest");
        // Returns before the rules for the other commands, which would ask for a manifest and a
        // folder.
        return;
    }
    if (o.manifest.empty())
        throw UsageError("option '--manifest' is required");
    if (o.dir && o.config)
        throw UsageError("give --dir or --config, not both");
    // Together with the check above, exactly one of --dir and --config remains, so later code can
    // rely on one of them being set.
    if (!o.dir && !o.config)
        throw UsageError("give the folder of the local copies with --dir, or a configuration file with --config");
    if (o.quiet && o.verbose)
        throw UsageError("give -q or -v, not both");
    if (o.command == "apply" && o.keys.size() != 1)
        throw UsageError("expected 'apply KEY'");
    // Without a KEY a command covers every component, and one path cannot stand for several local
    // copies.
    if (o.file && o.keys.size() != 1)
        throw UsageError("--file goes with exactly one KEY");
    const bool update = o.command == "update";
    // When both were given, the message names --dry-run only.
    if (!update && (o.dryRun || o.createDir))
        throw UsageError(std::string(o.dryRun ? "--dry-run" : "--create-dir") + " goes with 'update' only");
}

} // namespace

// The steps build on each other: the arguments are split, help and version are answered, the
// command is settled, then the values are read one by one, and their combinations are judged last.
Options ParseOptions(const std::vector<std::string>& argv)
{
    const qvtool::Args args(argv, kFlags, kOptions, kShortNames);
    Options o;
    o.help = args.Flag("help");
    o.version = args.Flag("version");
    // Returns before a command is asked for, so that "qvsync --help" works alone. The remaining
    // fields keep their defaults, so a caller has to look at help and version first.
    if (o.help || o.version)
        return o;
    // Needed before front() and begin() + 1 below, which are undefined for an empty list.
    if (args.Operands().empty())
        throw UsageError("no command given");
    o.command = args.Operands().front();
    if (!kCommands.count(o.command))
        throw UsageError("unknown command '" + o.command + "'");
    // Everything after the command is a KEY: "update app lib" gives the command update and the
    // keys app and lib. Whether the manifest knows them is not checked here.
    o.keys.assign(args.Operands().begin() + 1, args.Operands().end());

    // A missing --manifest and an empty one both become "", which CheckCombinations reports as
    // missing, except for reset-freshness, which needs none.
    o.manifest = args.Option("manifest").value_or("");
    o.dir = NonEmpty(args, "dir");
    o.config = NonEmpty(args, "config");
    o.file = NonEmpty(args, "file");
    o.log = NonEmpty(args, "log");
    // Kept as the text given; its level name is not looked up here.
    o.verbosity = args.Option("verbosity");
    o.trust = NonEmpty(args, "trust");
    // "system" is a word and not a path, so it is not looked up. A folder of that name can still
    // be given as "./system".
    if (o.trust && *o.trust != "system")
        MustExist("trust", *o.trust);
    o.manifestTrust = NonEmpty(args, "manifest-trust");
    // No word is exempt here: "system" would be taken as a path and has to exist.
    if (o.manifestTrust)
        MustExist("manifest-trust", *o.manifestTrust);
    o.requireSignedManifest = args.Flag("require-signed-manifest");

    o.json = args.Flag("json");
    o.quiet = args.Flag("quiet");
    o.verbose = args.Flag("verbose");
    if (args.Flag("progress") && args.Flag("no-progress"))
        throw UsageError("give --progress or --no-progress, not both");
    // Assigned only when one of the two was given, so the default stands otherwise. With
    // --no-progress alone, Flag("progress") is false, which is the value wanted.
    if (args.Flag("progress") || args.Flag("no-progress"))
        o.progress = args.Flag("progress");

    o.dryRun = args.Flag("dry-run");
    o.createDir = args.Flag("create-dir");
    if (const auto prefer = args.Option("prefer")) {
        // Built on the first use and then kept. The names are matched exactly, so "Whole" is
        // refused.
        static const std::map<std::string, Prefer> ways = {
            {"auto", Prefer::Auto}, {"deltas", Prefer::Deltas}, {"whole", Prefer::Whole}};
        const auto it = ways.find(*prefer);
        if (it == ways.end())
            throw UsageError("--prefer takes deltas, whole or auto, not '" + *prefer + "'");
        o.prefer = it->second;
    }
    // From one second to 7 * 24 * 3600 = 604800, a week. Without the option the field keeps its
    // default.
    if (const auto timeout = args.Option("timeout"))
        o.timeoutSeconds = Number("timeout", *timeout, 1, 7 * 24 * 3600);
    // Zero is allowed and means that a failed transfer is not tried again.
    if (const auto retries = args.Option("retries"))
        o.retries = Number("retries", *retries, 0, 100);
    // Comes last, because it reads the fields filled in above.
    CheckCombinations(o);
    return o;
}

// Never throws and knows nothing of the other options, so a failure to parse can itself be
// reported in the form the user asked for.
bool AsksForJson(const std::vector<std::string>& argv)
{
    for (const auto& a : argv) {
        // After "--" everything is an operand: in "list -- --json" the last word is a KEY and not
        // the flag.
        if (a == "--")
            return false;
        if (a == "--json")
            return true;
    }
    return false;
}

} // namespace qvsync
