// qvsync, the host's tool: what the manifest lists, how the local copies stand, their
// signatures, and bringing them up to date. It uses the library's public API only. Each command
// is a short list of steps over the modules: Options (the command line), Session (the library
// and the manifest that its signature and freshness let through), Update (staging, transfers and
// installing), Policy (the decisions) and Report (the output).
#include "qvsync/Qvsync.h"

#include "qvsync/Cli.h"
#include "qvsync/Freshness.h"
#include "qvsync/Options.h"
#include "qvsync/Report.h"
#include "qvsync/Session.h"
#include "qvsync/Transfer.h"
#include "qvsync/Update.h"

#include <qvmanifestsync/core/Exception.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

namespace qvsync {

namespace {

using qvtool::Narrow;
using qvtool::ToolError;
using qvtool::UsageError;

// Exit status of status when an update is available (as package managers' check commands use).
constexpr int kUpdatesAvailable = 100;

int CommandList(Session& session)
{
    std::vector<Component> components;
    for (const auto& c : session.Sync().GetManifestComponentDescriptors())
        components.push_back({Narrow(c.Identifier), Narrow(c.Name)});
    std::sort(components.begin(), components.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
    if (session.Out().Json())
        session.Out().Print(ComponentsJson(components));
    for (const auto& c : components)
        session.Out().Say(c.key + "\t" + c.name);
    return 0;
}

int CommandStatus(Session& session)
{
    std::vector<FileStatus> all;
    for (const auto& key : session.Keys())
        all.push_back(session.Status(key));
    if (session.Out().Json())
        session.Out().Print(StatusJson(session.Opts().manifest, session.Standing(), session.LocalFolder(), all));
    session.Out().Say(StandingLine(session.Opts().manifest, session.Standing()));
    for (const auto& s : all)
        session.Out().Say(StatusLines(s));
    const auto failed = std::any_of(all.begin(), all.end(), [](const FileStatus& s) { return s.error.has_value(); });
    const auto stale = std::any_of(all.begin(), all.end(), [](const FileStatus& s) { return s.choice.how != How::None; });
    return failed ? 1 : stale ? kUpdatesAvailable : 0;
}

int CommandVerify(Session& session)
{
    std::vector<Verdict> all;
    for (const auto& key : session.Keys())
        all.push_back(session.Verify(key));
    if (session.Out().Json())
        session.Out().Print(VerdictsJson(all));
    for (const auto& v : all)
        session.Out().Say(VerdictLine(v));
    return std::all_of(all.begin(), all.end(), [](const Verdict& v) { return v.valid; }) ? 0 : 1;
}

// The folder of the local copies must be there for update, which creates it only when asked.
void EnsureLocalFolder(const Session& session)
{
    const std::string folder =
        session.Opts().file ? std::filesystem::path(*session.Opts().file).parent_path().string() : session.LocalFolder();
    std::error_code ec;
    if (folder.empty() || std::filesystem::is_directory(folder, ec))
        return;
    if (std::filesystem::exists(folder, ec))
        throw ToolError("'" + folder + "' is not a folder");
    if (!session.Opts().createDir)
        throw ToolError("the folder '" + folder + "' does not exist (--create-dir creates it)");
    std::filesystem::create_directories(folder, ec);
    if (ec)
        throw ToolError("cannot create the folder '" + folder + "': " + ec.message());
}

// The outcomes as JSON or, for people, each failure on standard error; 1 when any failed.
int Finish(const Session& session, const std::vector<Outcome>& outcomes)
{
    if (session.Out().Json())
        session.Out().Print(OutcomesJson(outcomes, session.Opts().dryRun));
    bool failed = false;
    for (const auto& o : outcomes)
        if (o.error) {
            session.Out().Fail(o.key + ": " + *o.error);
            failed = true;
        }
    return failed ? 1 : 0;
}

int CommandUpdate(Session& session, Transfer& transfer)
{
    EnsureLocalFolder(session);
    Updater updater(session, transfer);
    std::vector<Outcome> outcomes;
    for (const auto& key : session.Keys())
        outcomes.push_back(updater.Update(key));
    return Finish(session, outcomes);
}

int CommandApply(Session& session, Transfer& transfer)
{
    Updater updater(session, transfer);
    return Finish(session, {updater.Apply(session.Keys().front())});
}

int CommandClean(Session& session, Transfer& transfer)
{
    Updater updater(session, transfer);
    const auto removed = updater.Clean(session.Keys());
    if (session.Out().Json())
        session.Out().Print(RemovedJson(removed));
    for (const auto& path : removed)
        session.Out().Say("removed " + path);
    if (removed.empty())
        session.Out().Say("nothing to remove");
    return 0;
}

// Forgets every address's accepted manifest; needs neither a manifest nor a folder.
int CommandResetFreshness(const Console& console)
{
    FreshnessState state(FreshnessState::DefaultFolder());
    state.Reset();
    if (console.Json())
        console.Print(ResetJson(state.File()));
    console.Say("forgot every manifest accepted before (" + state.File() +
                "): the next manifest of each address is taken as the first");
    return 0;
}

int Run(const Options& options)
{
    const Console console(options.json, options.quiet, options.verbose);
    if (options.command == "reset-freshness")
        return CommandResetFreshness(console);
    TransferSettings settings;
    settings.timeoutSeconds = options.timeoutSeconds;
    settings.retries = options.retries;
    settings.progress = options.progress.value_or(!options.quiet && qvtool::Progress::StderrIsTerminal());
    Transfer transfer(settings, [&console](const std::string& note) { console.Detail(note); });
    Session session(options, console, transfer);
    const std::string& command = options.command;
    if (command == "list")
        return CommandList(session);
    if (command == "status")
        return CommandStatus(session);
    if (command == "verify")
        return CommandVerify(session);
    if (command == "update")
        return CommandUpdate(session, transfer);
    if (command == "apply")
        return CommandApply(session, transfer);
    return CommandClean(session, transfer);
}

// One line on standard error and, when JSON was asked for, the same as JSON on standard output.
int Failure(bool json, const std::string& message, int exitCode)
{
    if (json)
        std::printf("%s\n", FailureJson(message, exitCode).c_str());
    Console(false, false, false).Fail(message);
    return exitCode;
}

} // namespace

int Main(int argc, char** argv)
{
    const std::vector<std::string> argv_(argv + 1, argv + argc);
    const bool json = AsksForJson(argv_);
    try {
        const Options options = ParseOptions(argv_);
        if (options.help) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (options.version) {
            std::puts(kVersion);
            return 0;
        }
        return Run(options);
    } catch (const UsageError& e) {
        return Failure(json, std::string(e.what()) + " (try 'qvsync --help')", 2);
    } catch (const ToolError& e) {
        return Failure(json, e.what(), 1);
    } catch (const QVCore::CException& e) {
        return Failure(json, Describe(e), 1);
    } catch (const std::exception& e) {
        return Failure(json, e.what(), 1);
    }
}

} // namespace qvsync
