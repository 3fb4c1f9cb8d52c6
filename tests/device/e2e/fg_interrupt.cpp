// fg_interrupt DEVPATH MS COMMAND [ARG...]
//
// Runs COMMAND as the leader of its own process group with SIGINT, SIGTERM, SIGHUP and SIGQUIT
// at their defaults (a command in the foreground of a console), and sends SIGINT to that whole
// group MS milliseconds after the first open of DEVPATH: what Ctrl-C on the console does.
// Prints "interrupt sent" when it did; exits with the command's status (128+N for signal N).
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: fg_interrupt DEVPATH MS COMMAND [ARG...]\n");
        return 2;
    }
    int iWatch = inotify_init1(IN_CLOEXEC);
    if (iWatch < 0 || inotify_add_watch(iWatch, argv[1], IN_OPEN) < 0) {
        std::perror(argv[1]);
        return 2;
    }
    const double dMs = std::atof(argv[2]);
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        for (int iSig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
            signal(iSig, SIG_DFL);
        }
        sigset_t stNone;
        sigemptyset(&stNone);
        sigprocmask(SIG_SETMASK, &stNone, nullptr);
        execvp(argv[3], argv + 3);
        _exit(127);
    }
    setpgid(pid, pid);
    signal(SIGINT, SIG_IGN);
    pollfd stPoll = {iWatch, POLLIN, 0};
    int iStatus = 0;
    bool bEnded = false;
    while (!bEnded) {
        if (poll(&stPoll, 1, 100) > 0) {
            struct timespec stDelay = {static_cast<time_t>(dMs / 1000), static_cast<long>((dMs - 1000.0 * static_cast<long>(dMs / 1000)) * 1e6)};
            nanosleep(&stDelay, nullptr);
            kill(-pid, SIGINT);
            std::printf("interrupt sent\n");
            std::fflush(stdout);
            break;
        }
        bEnded = waitpid(pid, &iStatus, WNOHANG) == pid;
    }
    if (!bEnded) {
        while (waitpid(pid, &iStatus, 0) < 0) {
        }
    }
    return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : 128 + WTERMSIG(iStatus);
}
