// The read-back against the flash's own read speed, on one partition, in one process: the time
// of UPDATE_ReadBackCompare of an image just written, and the time of reading the same range
// through the MTD device in erase-block pieces (what dd does), three times each.
//   readback_bench DEVICE IMAGE
#include "update_readback.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: readback_bench DEVICE IMAGE\n");
        return 2;
    }
    struct stat st {};
    if (stat(argv[2], &st) != 0) {
        perror(argv[2]);
        return 2;
    }
    const uint64_t ullLen = static_cast<uint64_t>(st.st_size);
    using Clock = std::chrono::steady_clock;
    for (int iRound = 0; iRound < 3; ++iRound) {
        auto t0 = Clock::now();
        uint64_t ullAt = 0;
        UPDATE_READBACK_E e = UPDATE_ReadBackCompare(argv[1], true, 0, argv[2], 0, ullLen, &ullAt);
        auto t1 = Clock::now();
        int iFd = open(argv[1], O_RDONLY | O_CLOEXEC);
        std::vector<char> buf(128 * 1024);
        uint64_t ullDone = 0;
        while (iFd >= 0 && ullDone < ullLen) {
            ssize_t lGot = pread(iFd, buf.data(), buf.size(), static_cast<off_t>(ullDone));
            if (lGot <= 0) {
                break;
            }
            ullDone += static_cast<uint64_t>(lGot);
        }
        if (iFd >= 0) {
            close(iFd);
        }
        auto t2 = Clock::now();
        printf("read-back %s: %.3f s (result %d), plain read of the range: %.3f s\n", argv[1],
               std::chrono::duration<double>(t1 - t0).count(), static_cast<int>(e),
               std::chrono::duration<double>(t2 - t1).count());
    }
    return 0;
}
