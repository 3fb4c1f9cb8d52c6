// Signals held while flash is written.
#include "update_signals.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>

namespace {

constexpr int kHeld[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

std::atomic<bool> g_bHolding{false};
// Keeps the last signal noted; leaving the phase does not clear it, so it can still be read
// afterwards.
volatile sig_atomic_t g_iHeld = 0;

void OnSignal(int iSig)
{
    if (g_bHolding.load()) {
        g_iHeld = iSig;
        return;
    }
    // Outside a write the signal does what it always did.
    signal(iSig, SIG_DFL);
    // The signal is blocked while its own handler runs, so this one stays pending and takes the
    // default action on return.
    raise(iSig);
}

sigset_t HeldSet()
{
    sigset_t stSet;
    sigemptyset(&stSet);
    for (int iSig : kHeld) {
        sigaddset(&stSet, iSig);
    }
    return stSet;
}

} // namespace

void UPDATE_SignalsInit()
{
    for (int iSig : kHeld) {
        struct sigaction stOld = {};
        if (sigaction(iSig, nullptr, &stOld) != 0 || stOld.sa_handler != SIG_DFL) {
            continue;
        }
        struct sigaction stAct = {};
        stAct.sa_handler = OnSignal;
        sigemptyset(&stAct.sa_mask);
        // Lets restartable system calls resume after a signal that was only noted.
        stAct.sa_flags = SA_RESTART;
        (void)sigaction(iSig, &stAct, nullptr);
    }
}

void UPDATE_HoldSignals(bool bHold)
{
    sigset_t stSet = HeldSet();
    if (bHold) {
        g_bHolding.store(true);
        (void)pthread_sigmask(SIG_BLOCK, &stSet, nullptr);
    } else {
        (void)pthread_sigmask(SIG_UNBLOCK, &stSet, nullptr);
        // Cleared only after unblocking: a signal pending on this thread is delivered during the
        // unblock and must still find the flag set, or it would end the process.
        g_bHolding.store(false);
    }
}

bool UPDATE_SignalsHeld()
{
    return g_bHolding.load();
}

int UPDATE_HeldSignal()
{
    return g_iHeld;
}
