namespace qvsync {
int Main(int argc, char** argv);
}

int main(int argc, char** argv)
{
    return qvsync::Main(argc, argv);
}
