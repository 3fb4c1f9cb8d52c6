// The built-in flash tools "flashcp" and "flash_eraseall", reached as applets of the program.
#pragma once

#include <cstddef>
#include <sys/types.h>

/// flashcp -g file_offset -l file_length -o flash_offset FILE DEVICE: erases the target range,
/// writes the file range and verifies it. 0, or 1 after an "update: ..." message on stderr.
int UPDATE_FlashcpMain(int argc, char* argv[]);

/// flash_eraseall DEVICE: erases every good block of the device. 0, or 1 after a message.
int UPDATE_FlashEraseallMain(int argc, char* argv[]);

// Helpers of the two applets. The "OrDie" forms print their "update: ..." message on stderr and
// end the applet with status 1 (see flash_applets.cpp for how the applet is ended).
int UPDATE_OpenOrDie(const char* pszPath, int iFlags);
off_t UPDATE_SeekOrDie(int iFd, off_t lOffset, int iWhence);
ssize_t UPDATE_ReadFull(int iFd, void* pBuf, size_t ulCount);
ssize_t UPDATE_ReadOrDie(int iFd, void* pBuf, size_t ulCount);
ssize_t UPDATE_WriteFull(int iFd, const void* pBuf, size_t ulCount);
/// iRet is the result of the MTD request ulRequest (update_mtd.h); a failure prints the request.
int UPDATE_RequestOrDie(int iRet, unsigned long ulRequest);
void* UPDATE_MallocOrDie(size_t ulSize);
