#include "qvpack/Qvpack.h"

int main(int argc, char** argv)
{
    return qvpack::Main(argc, argv);
}
