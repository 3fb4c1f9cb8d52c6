// Journalling front of busybox applets whose calls tests want to see or make
// fail (tftp, ftpget, unzip, tar, cp, mv, ln, chmod, mkdir): the applet name
// is argv[0]'s last component; after the journal line the call runs as
// busybox's own applet, with argv unchanged. tftp runs in "/bin/busybox.tftp",
// the busybox devsim chose for it: the static one, whose timeouts run on real
// time as the server does, or the dynamically linked one, which a compressed
// clock (libfaketime) reaches (devsim --tftp-client).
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
    const char *busybox = name == "tftp" ? "/bin/busybox.tftp" : "/bin/busybox.real";
    ::execv(busybox, argv);
    std::perror(busybox);
    return 127;
}
