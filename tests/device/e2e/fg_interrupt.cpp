// fg_interrupt FILE TEXT MS COMMAND [ARG...]
//
// Runs COMMAND as the leader of its own process group with SIGINT, SIGTERM, SIGHUP and SIGQUIT
// at their defaults (a command in the foreground of a console), and sends SIGINT to that whole
// group MS milliseconds after FILE (e.g. the update log) first holds TEXT: what Ctrl-C on the
// console does at that moment. Prints "interrupt sent" when it did; exits with the command's
// status (128+N for signal N).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>

namespace {

void PauseMs(double dMs)
{
    struct timespec stDelay = {static_cast<time_t>(dMs / 1000),
                               static_cast<long>((dMs - 1000.0 * static_cast<double>(static_cast<long>(dMs / 1000))) * 1e6)};
    nanosleep(&stDelay, nullptr);
}

bool Holds(const char* pszFile, const std::string& text)
{
    int fd = open(pszFile, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    std::string data;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
        data.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return data.find(text) != std::string::npos;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: fg_interrupt FILE TEXT MS COMMAND [ARG...]\n");
        return 2;
    }
    const double dMs = std::atof(argv[3]);
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        for (int iSig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
            signal(iSig, SIG_DFL);
        }
        sigset_t stNone;
        sigemptyset(&stNone);
        sigprocmask(SIG_SETMASK, &stNone, nullptr);
        execvp(argv[4], argv + 4);
        _exit(127);
    }
    setpgid(pid, pid);
    int iStatus = 0;
    bool bEnded = false;
    while (!bEnded) {
        if (Holds(argv[1], argv[2])) {
            PauseMs(dMs);
            kill(-pid, SIGINT);
            std::printf("interrupt sent\n");
            std::fflush(stdout);
            break;
        }
        PauseMs(2);
        bEnded = waitpid(pid, &iStatus, WNOHANG) == pid;
    }
    if (!bEnded) {
        while (waitpid(pid, &iStatus, 0) < 0) {
        }
    }
    return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : 128 + WTERMSIG(iStatus);
}
