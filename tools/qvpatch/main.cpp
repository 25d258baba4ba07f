/*
 * Passes the command line to qvpatch::Main and returns its exit status.
 */
#include "qvpatch/Qvpatch.h"

int main(int argc, char** argv)
{
    return qvpatch::Main(argc, argv);
}
