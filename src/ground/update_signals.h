// Signals held while flash is written: SIGINT, SIGTERM, SIGHUP and SIGQUIT that arrive while a
// partition is erased or written wait until that partition's write has ended; the run then
// ends cleanly without writing more (and without a reboot). Outside such a phase they act as
// they always did.
#pragma once

/// Installs the run's handlers for the four signals (only where their action is the default:
/// a run started with them ignored, such as the package's tool started by a hand-over, keeps
/// ignoring them). Call once, on the main thread, before the worker starts.
void UPDATE_SignalsInit();

/// Enters (true) or leaves (false) the phase in which flash is written, on the calling thread
/// (the worker): the four signals are blocked on it, so its children (the flash tools) start
/// with them blocked, and the handler on the main thread only notes them.
void UPDATE_HoldSignals(bool bHold);

/// True inside the phase (the shell runner then starts its lines with the four signals at their
/// defaults and unblocked, and this process keeps noting them).
bool UPDATE_SignalsHeld();

/// The signal that arrived during the phase, or 0.
int UPDATE_HeldSignal();
