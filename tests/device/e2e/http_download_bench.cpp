// Download driver for the speed comparison with curl: one package download of argv[1] into
// "/tmp/Program.bin" exactly as the -mycloud fetch does it. Run it only where /tmp is private
// (http_download_bench.sh runs it in its own mount namespace).
#include <cstdio>

#include "update_http.h"

int main(int argc, char* argv[])
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s URL\n", argv[0]);
        return 2;
    }
    return UPDATE_DownloadPackage(argv[1]) == 0 ? 0 : 1;
}
