// The modules copy their messages to the console; fuzz runs keep only libFuzzer's own output.
#pragma once

#include <fcntl.h>
#include <unistd.h>

inline void FuzzSilenceConsole()
{
    int iNull = open("/dev/null", O_WRONLY);
    if (iNull >= 0) {
        dup2(iNull, STDOUT_FILENO);
        close(iNull);
    }
}
