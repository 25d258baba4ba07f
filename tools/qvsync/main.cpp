/*
 * Pins the local time zone before qvsync::Main runs, whose result becomes the exit code.
 */
#include "qvsync/Qvsync.h"
#include "qvsync/Cli.h"

int main(int argc, char** argv)
{
    qvtool::PinLocalTimeZone();
    return qvsync::Main(argc, argv);
}
