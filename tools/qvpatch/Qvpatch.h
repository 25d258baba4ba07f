// qvpatch, the lean patch tool: applies a raw QVPATCH1 patch with the patch engine linked in, and
// nothing of the library's XML, zip, crypto or download stacks, so that a process starts in about
// a millisecond.
#pragma once

#include <string>
#include <vector>

namespace qvpatch {

// Runs one command line (without the program name); what the command prints goes to out.
// Failures are thrown: qvtool::UsageError or qvtool::ToolError.
void Run(const std::vector<std::string>& args, std::string& out);

// The whole program: runs, prints, and turns every failure into one line on standard error and
// a non-zero exit status (2 for a usage fault, 1 for a failure).
int Main(int argc, char** argv);

} // namespace qvpatch
