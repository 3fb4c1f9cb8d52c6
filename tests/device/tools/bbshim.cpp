// Journalling front of busybox applets whose calls tests want to see or make
// fail (tftp, ftpget, unzip, tar, cp, mv, ln, chmod, mkdir): the applet name
// is argv[0]'s last component; after the journal line the call runs as
// busybox's own applet, with argv unchanged.
#include "devtool.h"

#include <cstdio>
#include <string>
#include <unistd.h>

int main(int argc, char **argv)
{
    std::string name = argc > 0 ? argv[0] : "busybox-shim";
    size_t slash = name.find_last_of('/');
    if (slash != std::string::npos) name = name.substr(slash + 1);
    if (int rc = devtool::Start(name, argc, argv); rc != devtool::kProceed) return rc;
    ::execv("/bin/busybox.real", argv);
    std::perror("/bin/busybox.real");
    return 127;
}
