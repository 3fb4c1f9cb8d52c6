// Package checksum of a file: everything from the end of the head to the end of the file.
#pragma once

#include <cstdint>

/// Package checksum (CRC-32/MPEG-2 without final XOR) of everything from offset 4096 of the
/// open file to its end. Returns 0 and stores it in *pulCrc, or -1.
int UPDATE_CountFileCrc(int iFd, uint32_t* pulCrc);
/// The package verification: 0 when the package checksum of the file equals ulCrcNum and, in a
/// program with trusted keys built in, the package carries a good signature of one of them;
/// -1 on a mismatch, a refused signature or any failure.
int UPDATE_CheckPackageCrc(uint32_t ulCrcNum, const char* pszBinFile);
