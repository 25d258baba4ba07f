/*
 * Turns results into text for people or into JSON, and decides which stream each line goes to. The
 * formatting functions only build strings; the console's methods write them, and the JSON, quiet
 * and verbose settings decide what appears. In JSON mode standard output is kept for the JSON
 * text, so plain lines are dropped and details move to standard error. Line breaks in errors and
 * notices are flattened before they are written.
 */
#include "qvsync/Report.h"

#include "qvsync/Cli.h"

#include <qvmanifestsync/core/Exception.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace qvsync {

using qvtool::HumanSize;
using qvtool::Json;
using qvtool::Narrow;
using qvtool::OneLine;

namespace {

// Writes the key even without a value, as null, so the set of fields in an object stays the same.
// Returning the writer lets the caller chain EndObject.
Json& OptionalField(Json& j, const char* key, const std::optional<std::string>& value)
{
    j.Key(key);
    return value ? j.String(*value) : j.Null();
}

void Line(FILE* stream, const std::string& text)
{
    // Flushing the other stream first keeps the two in the order they were written when both lead
    // to the same terminal or file.
    std::fflush(stream == stderr ? stdout : stderr);
    std::fputs(text.c_str(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

} // namespace

std::string Describe(const QVCore::CException& e)
{
    if (const auto* system = dynamic_cast<const QVWin32::CWin32Exception*>(&e)) {
        // A zero means that there is no errno for this code; the exception is then described by
        // its own message below.
        if (const int err = QVWin32::CWin32Exception::ToErrno(system->GetErrorCode())) {
            std::string what = Narrow(system->GetMessage());
            // Strips the sentence's end so that the system's reason can follow a colon: "Cannot
            // open. " becomes "Cannot open: " and then the strerror text.
            while (!what.empty() && (what.back() == '.' || what.back() == ' '))
                what.pop_back();
            return OneLine((what.empty() ? "" : what + ": ") + std::strerror(err));
        }
    }
    return OneLine(Narrow(e.GetErrorMessage()));
}

void Console::Say(const std::string& line) const
{
    if (!m_json && !m_quiet)
        Line(stdout, line);
}

void Console::Detail(const std::string& line) const
{
    // Quiet is not looked at here: the command line refuses -q together with -v.
    if (m_verbose)
        Line(m_json ? stderr : stdout, line);
}

void Console::Warn(const std::string& line) const
{
    Notice("warning: " + line);
}

// Warnings pass through here too, so they read "qvsync: warning: ..." and are silenced by quiet as
// well.
void Console::Notice(const std::string& line) const
{
    if (!m_quiet)
        Line(stderr, "qvsync: " + OneLine(line));
}

// Written whatever the settings, so quiet does not hide a failure.
void Console::Fail(const std::string& line) const
{
    Line(stderr, "qvsync: " + OneLine(line));
}

// Does not test for JSON mode itself; the commands ask Json() before they call it.
void Console::Print(const std::string& text) const
{
    Line(stdout, text);
}

std::string StatusLines(const FileStatus& s)
{
    std::string line = s.key + " (" + s.path + "): ";
    // With an error the versions and the choice are not reported, so the line ends here.
    if (s.error)
        return line + "cannot tell: " + *s.error;
    // The order matters: a missing copy is called missing before any damage or version is
    // considered, and a copy whose version is unknown shows "?".
    line += !s.exists      ? std::string("missing")
            : s.localError ? "local copy damaged (" + *s.localError + ")"
                           : "local " + s.localVersion.value_or("?");
    line += ", manifest " + s.manifestVersion + ": ";
    if (s.choice.how == How::None)
        return line + "current";
    if (s.choice.how == How::Deltas) {
        line += "NOT current; " + std::to_string(s.deltas.size()) + " delta file(s), " + HumanSize(s.deltaSize) +
                " (whole file " + HumanSize(s.wholeFileSize) + ")";
        for (const auto& d : s.deltas)
            line += "\n    " + d.uri + "  " + HumanSize(d.size);
    } else {
        line += "NOT current; whole file, " + HumanSize(s.wholeFileSize);
        // The reason is there only when the manifest lists deltas that were passed over; with no
        // copy or no deltas listed, the size stands alone.
        if (s.choice.reason)
            line += " (" + *s.choice.reason + ")";
    }
    if (s.leftOverWorkingFile)
        line += "\n    left-over working file " + *s.leftOverWorkingFile + " ('qvsync update' or 'qvsync clean' removes it)";
    return line;
}

std::string StandingLine(const std::string& manifest, const ManifestStanding& standing)
{
    std::string line = "manifest " + manifest + " (timestamp " + standing.timestamp + "): ";
    // A signer and signing time are shown only for a valid signature; any other status is printed
    // as it is.
    if (standing.signatureStatus != "valid")
        line += standing.signatureStatus;
    else
        line += "signed by " + standing.signer.value_or("?") +
                (standing.signingTime ? " at " + *standing.signingTime : std::string());
    line += standing.expires ? ", expires " + *standing.expires : std::string(", no expiry");
    return line;
}

// Each Key call must be followed by exactly one value, object or array, and each Begin by its End;
// the nesting here is kept by hand.
std::string StatusJson(const std::string& manifest, const ManifestStanding& standing,
                       const std::string& localFilesPath, const std::vector<FileStatus>& all)
{
    Json j;
    j.BeginObject().Field("manifest", manifest).Field("manifestTimestamp", standing.timestamp);
    j.Key("manifestSignature").BeginObject().Field("status", standing.signatureStatus);
    OptionalField(j, "signer", standing.signer);
    OptionalField(j, "signingTime", standing.signingTime);
    OptionalField(j, "expires", standing.expires);
    OptionalField(j, "error", standing.signatureError).EndObject();
    j.Key("freshness");
    // Tests whether there is a freshness record at all; without one the field is null rather than
    // an object of nulls.
    if (const auto& f = standing.freshness) {
        j.BeginObject().Field("stateFile", f->stateFile);
        OptionalField(j, "lastAcceptedTimestamp", f->lastAcceptedTimestamp);
        OptionalField(j, "error", f->error).EndObject();
    } else {
        j.Null();
    }
    j.Field("localFilesPath", localFilesPath).Key("files").BeginArray();
    for (const auto& s : all) {
        j.BeginObject().Field("key", s.key).Field("name", s.name).Field("path", s.path).Field("type", s.type);
        j.Field("exists", s.exists);
        OptionalField(j, "localVersion", s.localVersion);
        OptionalField(j, "localError", s.localError);
        j.Field("manifestVersion", s.manifestVersion).Field("current", s.current).Field("action", s.Action());
        OptionalField(j, "reason", s.choice.reason);
        j.Field("downloadUri", s.downloadUri).Field("wholeFileSize", s.wholeFileSize);
        // Size and list are written whatever the action is, so a reader must look at "action" to
        // learn whether the deltas will be used.
        j.Field("deltaDownloadSize", s.deltaSize).Key("deltas").BeginArray();
        for (const auto& d : s.deltas)
            j.BeginObject().Field("uri", d.uri).Field("size", d.size).EndObject();
        j.EndArray();
        OptionalField(j, "leftOverWorkingFile", s.leftOverWorkingFile);
        OptionalField(j, "lastAcceptedVersion", s.lastAcceptedVersion);
        OptionalField(j, "error", s.error);
        j.EndObject();
    }
    j.EndArray().EndObject();
    return j.Text();
}

std::string ComponentsJson(const std::vector<Component>& components)
{
    Json j;
    j.BeginObject().Key("components").BeginArray();
    for (const auto& c : components)
        j.BeginObject().Field("key", c.key).Field("name", c.name).EndObject();
    return j.EndArray().EndObject().Text();
}

std::string VerdictLine(const Verdict& v)
{
    // An error adds its text after the result; without one the line ends at the result.
    return v.key + " (" + v.path + "): signature " + v.result + (v.error ? ": " + *v.error : "");
}

std::string VerdictsJson(const std::vector<Verdict>& all)
{
    Json j;
    j.BeginObject().Key("files").BeginArray();
    for (const auto& v : all) {
        j.BeginObject().Field("key", v.key).Field("path", v.path).Field("valid", v.valid).Field("result", v.result);
        OptionalField(j, "error", v.error).EndObject();
    }
    return j.EndArray().EndObject().Text();
}

std::string RemovedJson(const std::vector<std::string>& removed)
{
    Json j;
    j.BeginObject().Key("removed").BeginArray();
    for (const auto& path : removed)
        j.String(path);
    return j.EndArray().EndObject().Text();
}

std::string ResetJson(const std::string& stateFile)
{
    Json j;
    return j.BeginObject().Field("reset", stateFile).EndObject().Text();
}

// The dryRun flag stands once for the whole run, since it holds for all outcomes alike.
std::string OutcomesJson(const std::vector<Outcome>& outcomes, bool dryRun)
{
    Json j;
    j.BeginObject().Field("dryRun", dryRun).Key("files").BeginArray();
    for (const auto& o : outcomes) {
        j.BeginObject().Field("key", o.key).Field("path", o.path);
        OptionalField(j, "from", o.from);
        j.Field("to", o.to).Field("how", HowName(o.how)).Field("bytesDownloaded", o.bytesDownloaded);
        OptionalField(j, "fallbackReason", o.fallbackReason);
        // An outcome without warnings gets an empty array, not null, so a reader can loop over it
        // unconditionally.
        j.Key("warnings").BeginArray();
        for (const auto& w : o.warnings)
            j.String(w);
        j.EndArray();
        OptionalField(j, "error", o.error);
        j.EndObject();
    }
    j.EndArray().EndObject();
    return j.Text();
}

std::string FailureJson(const std::string& message, int exitCode)
{
    Json j;
    // Flattened in the same way as the line that Fail writes, so both carry the same message; the
    // exit code is repeated for readers that see only the output.
    j.BeginObject().Field("error", OneLine(message)).Field("exitCode", exitCode).EndObject();
    return j.Text();
}

} // namespace qvsync
