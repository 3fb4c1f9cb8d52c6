// Command line of the update applet and the request it produces.
#pragma once

#include <cstddef>
#include <cstdint>

#include "update_request.h"

/// UPDATE_ParseArgs result for a command line that can be neither run nor handed on: an option
/// that needs a value stands last, or the unrecognised words exceed the 511-character buffer.
inline constexpr int UPDATE_PARSE_MALFORMED = -2;

/// Fills the zeroed request from the command line. 0; -1 on an argument count that does not
/// fit the protocol word or any unrecognised word (each added whole to pstUnknown, empty on
/// entry); UPDATE_PARSE_MALFORMED as above.
int UPDATE_ParseArgs(int argc, char* argv[], UPDATE_REQUEST_S* pstReq, UPDATE_WORDS_S* pstUnknown);
void UPDATE_Usage();
int UPDATE_CheckIpAddr(const char* pszAddr);
int UPDATE_CheckRemote(const UPDATE_REQUEST_S* pstReq);
/// The words of a relaunch: the type word, "-f" when forced, "-w" when waiting, "-check" for a
/// check-only run, then the unrecognised words, each whole. 0, or -1 when they do not fit.
int UPDATE_BuildRelaunchArgs(const UPDATE_REQUEST_S* pstReq, const UPDATE_WORDS_S* pstUnknown,
                             UPDATE_WORDS_S* pstWords);
int UPDATE_FixBootEnv(uint16_t usValue);
/// Reboots the device; returns only when every means failed.
void UPDATE_Reboot();

/// Sleep seam of UPDATE_Reboot's delays (tests compress them). nullptr restores sleep().
using UPDATE_SLEEP_FN = unsigned (*)(unsigned uiSeconds);
void UPDATE_SetRebootSleep(UPDATE_SLEEP_FN pfnSleep);
