#include "qvsync/Qvsync.h"

int main(int argc, char** argv)
{
    return qvsync::Main(argc, argv);
}
