#include <cstdio>

// Program entry; the applet table and the command line come next.
int UPDATE_Main(int argc, char* argv[])
{
    (void)argc;
    (void)argv;
    printf("Update v2.01\n");
    return -1;
}
