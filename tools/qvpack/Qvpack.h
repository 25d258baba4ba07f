// qvpack, the publisher's tool: test PKI, signed containers and packages, deltas, encoded data,
// raw patches, download manifest entries, and inspection of all of them.
#pragma once

#include <string>
#include <vector>

namespace qvpack {

// Runs one command line (without the program name); what the command prints goes to out.
// Failures are thrown: qvtool::UsageError, qvtool::ToolError or the library's exceptions.
void Run(const std::vector<std::string>& args, std::string& out);

// The whole program: runs, prints, and turns every failure into one line on standard error and
// a non-zero exit status (2 for a usage fault, 1 for a failure).
int Main(int argc, char** argv);

} // namespace qvpack
