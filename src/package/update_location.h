// Where the package lives: RAM file systems, relocation to /tmp, the package's directory.
#pragma once

#include <cstddef>

/// 1 when the file system holding pszPath is tmpfs or ramfs, else 0.
int UPDATE_IsInRamFs(const char* pszPath);
/// 1 when the package must be copied to "/tmp/Program.bin" before flash is rewritten, else 0.
int UPDATE_NeedRelocate(const char* pszBinFile);
/// Stores the part of pszBinFile before its last component "Program.bin" ("." when the path is
/// just that name) into
/// pszDir (ulSize bytes). Returns 0 or -1.
int UPDATE_GetPackageDir(const char* pszBinFile, char* pszDir, size_t ulSize);
