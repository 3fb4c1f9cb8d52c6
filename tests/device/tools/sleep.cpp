// sleep DURATION...: wait the sum of the durations (seconds, fractions
// allowed, suffixes s m h d). A dynamically linked program of its own, so
// that a run whose time is compressed (libfaketime) compresses the device's
// shell-line sleeps as well.
#include "devtool.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

int main(int argc, char **argv)
{
    if (int rc = devtool::Start("sleep", argc, argv); rc != devtool::kProceed) return rc;
    if (argc < 2) {
        std::fprintf(stderr, "usage: sleep N[smhd]...\n");
        return 1;
    }
    double total = 0;
    for (int i = 1; i < argc; ++i) {
        char *end = nullptr;
        double v = std::strtod(argv[i], &end);
        double scale = 1;
        if (*end == 'm') scale = 60, ++end;
        else if (*end == 'h') scale = 3600, ++end;
        else if (*end == 'd') scale = 86400, ++end;
        else if (*end == 's') ++end;
        if (end == argv[i] || *end != '\0' || !(v >= 0) || std::isinf(v)) {
            std::fprintf(stderr, "sleep: invalid number '%s'\n", argv[i]);
            return 1;
        }
        total += v * scale;
    }
    timespec ts {static_cast<time_t>(total), static_cast<long>((total - std::floor(total)) * 1e9)};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {}
    return 0;
}
