// qvsync's entry: parses the command line, runs the command and answers the exit status.
#pragma once

namespace qvsync {

int Main(int argc, char** argv);

} // namespace qvsync
