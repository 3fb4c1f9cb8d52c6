int UPDATE_Main(int argc, char* argv[]);

int main(int argc, char* argv[])
{
    return UPDATE_Main(argc, argv);
}
