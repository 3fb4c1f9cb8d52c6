// The one runner of external commands: shell lines, word-split lines and argument vectors.
#pragma once

#include <cstddef>
#include <string_view>

inline constexpr size_t UPDATE_CMD_MAX_LEN = 511;   // characters of a command line
inline constexpr size_t UPDATE_CMD_MAX_ARGS = 30;   // words of a spawned line
inline constexpr size_t UPDATE_CMD_MAX_ARG_LEN = 63; // characters of one spawned word

/// Runs the line with "/bin/sh -c" and waits. 0: success; -1: no shell or killed by a
/// signal; otherwise the exit code (1..255). Writes no message of its own.
int UPDATE_ExecCmd(const char* pszCmd);

/// Splits the line at spaces and tabs (no quoting) and runs word 0 as a program without a
/// shell. Same results as UPDATE_ExecCmd, or -1 for a line too long / too many or too long
/// words, or the system error number when the word block cannot be allocated.
int UPDATE_SpawnCmd(const char* pszCmd);

/// Starts argv[0] (a path, no PATH search) with argv and waits for it, reporting stops and
/// continues. -1 when the child was killed by a signal or could not be started/waited for,
/// else its exit code.
int UPDATE_SpawnArgv(char* const apszArgv[]);

/// As UPDATE_SpawnArgv, but the program is the open executable iExeFd (a sealed private copy),
/// started with fexecve; argv[0] is only its name. pszExtraEnv ("NAME=VALUE", or nullptr) is set
/// in the program's environment.
int UPDATE_SpawnFd(int iExeFd, char* const apszArgv[], const char* pszExtraEnv = nullptr);

/// Writes value as one single-quoted shell word ('it'\''s') into out (NUL-terminated).
/// Returns the length written, or -1 when it does not fit in outSize bytes.
int UPDATE_ShellQuote(std::string_view value, char* pszOut, size_t ulOutSize);

/// Appends value as one quoted shell word to the NUL-terminated text in a buffer of
/// bufSize bytes. Returns 0, or -1 (buffer unchanged) when it does not fit.
int UPDATE_AppendQuoted(char* pszBuf, size_t ulBufSize, std::string_view value);

/// Copies line into out, replacing every occurrence of secret (when not empty) by "******".
void UPDATE_MaskSecret(std::string_view line, std::string_view secret, char* pszOut, size_t ulOutSize);
