/*
 * Turns a command line into one patch application and an exit status. Main hands the arguments to
 * Run, which answers version and help requests itself and passes "apply" to CommandApply. Text
 * gathers in one string that Main prints only after Run returns, so a failed run puts none of it
 * on standard output.
 */
#include "qvpatch/Qvpatch.h"

#include "patchfile/ApplyPatchFile.h"
#include "qvsync/Cli.h"

#include <cstdio>

namespace qvpatch {

using qvtool::UsageError;

namespace {

constexpr const char* kVersion = "qvpatch 1.0.0";

constexpr const char* kUsage = R"(Usage: qvpatch COMMAND ARGS

Applies raw QVPATCH1 binary patches (what 'qvpack patch create' writes) with nothing but the
patch engine, for scripts and installers that apply many.

Commands:
  apply OLD PATCH OUT
      Makes OUT from OLD and a one-entry patch. The old file's size and digest, the new size and
      the checksum of the new bytes are checked before OUT is touched: the new bytes go to a file
      beside OUT, which replaces OUT by a flushed rename once they are checked, keeping OUT's
      mode (and owner and group, when the process may set them). A failed apply leaves OUT as it
      was and nothing beside it. OUT may be a symbolic link: the file it leads to is replaced.

Options:
  -h, --help   print this help
  --version    print the version
OLD or PATCH may be "-" for standard input, OUT "-" for standard output (which then carries the
new bytes alone).
Exit status: 0 on success, 1 when the work fails, 2 for a usage error.
)";

void CommandApply(const std::vector<std::string>& ops, std::string& out)
{
    // The command word is itself an operand, so three paths make four.
    if (ops.size() != 4)
        throw UsageError("expected 'apply OLD PATCH OUT'");
    const std::string oldPath = qvtool::InputPath(ops[1]);
    const uint64_t size = qvtool::ApplyPatchFile(oldPath, qvtool::InputPath(ops[2]), ops[3]);
    // With "-" the new bytes go to standard output, and a report line would corrupt them.
    if (ops[3] != "-")
        out += "Wrote " + ops[3] + ": " + std::to_string(size) + " bytes\n";
}

} // namespace

void Run(const std::vector<std::string>& args, std::string& out)
{
    if (args.size() == 1 && args[0] == "--version") {
        out += std::string(kVersion) + "\n";
        return;
    }
    if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        out += kUsage;
        return;
    }
    // The test above sees help only as the first argument; this parse also finds it later, as in
    // "apply --help", and rejects unknown options.
    const qvtool::Args parsed(args, {"help"}, {}, {{'h', "help"}});
    if (parsed.Flag("help")) {
        out += kUsage;
        return;
    }
    const auto& ops = parsed.Operands();
    if (ops.empty())
        throw UsageError("no command given");
    if (ops[0] != "apply")
        throw UsageError("unknown command '" + ops[0] + "'");
    CommandApply(ops, out);
}

int Main(int argc, char** argv)
{
    std::string out;
    try {
        Run(std::vector<std::string>(argv + 1, argv + argc), out);
        std::fwrite(out.data(), 1, out.size(), stdout);
        return 0;
    } catch (const UsageError& e) {
        // UsageError derives from std::exception, so this handler must stay ahead of the general
        // one or usage faults would exit with 1 instead of 2.
        std::fprintf(stderr, "qvpatch: %s (try 'qvpatch --help')\n", e.what());
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qvpatch: %s\n", e.what());
        return 1;
    }
}

} // namespace qvpatch
