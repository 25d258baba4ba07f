/*
 * Pins the local time zone before qvpack::Main runs and returns that function's status.
 */
#include "qvpack/Qvpack.h"
#include "qvsync/Cli.h"

int main(int argc, char** argv)
{
    qvtool::PinLocalTimeZone();
    return qvpack::Main(argc, argv);
}
