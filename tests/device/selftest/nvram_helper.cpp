// Issues the nvram set request on a device node, as the recorder's programs
// do: nvram_helper DEVICE NAME VALUE. Prints "ok" or "error <errno text>".
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

struct NvramEnv {
    char szEnvName[64];
    char szEnvValue[1024];
};

int main(int argc, char **argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: nvram_helper DEVICE NAME VALUE\n");
        return 2;
    }
    NvramEnv env {};
    std::strncpy(env.szEnvName, argv[2], sizeof env.szEnvName - 1);
    std::strncpy(env.szEnvValue, argv[3], sizeof env.szEnvValue - 1);
    int fd = ::open(argv[1], O_RDWR);
    if (fd < 0) {
        std::printf("open %s\n", std::strerror(errno));
        return 1;
    }
    int rc = ::ioctl(fd, 0x40615, &env);
    if (rc < 0) std::printf("error %s\n", std::strerror(errno));
    else std::printf("ok\n");
    ::close(fd);
    return rc < 0 ? 1 : 0;
}
