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
/// words (the words are held in a CmdArgv: no allocation can fail).
int UPDATE_SpawnCmd(const char* pszCmd);

/// Starts argv[0] (a path, no PATH search) with argv and waits for it, reporting stops and
/// continues. -1 when the child was killed by a signal or could not be started/waited for,
/// else its exit code.
int UPDATE_SpawnArgv(char* const apszArgv[]);

/// Starts a device tool the way the shell starts a line of just these words, without a shell:
/// word 0 is looked up along PATH (UPDATE_FindProgram) and stays the tool's argv[0], and inside
/// a write phase (signals held) the tool starts with the signals a fresh program has. Results as
/// UPDATE_SpawnArgv.
int UPDATE_SpawnTool(char* const apszArgv[]);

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

/// A shell line built piece by piece in the caller's buffer of ulSize bytes (the NUL included):
/// literal text as it is, values as shell words. A piece that does not fit is left out and fails
/// the line, and nothing is added after it; so does Fail, for a step beside the line.
class ShellLine {
public:
    ShellLine(char* pszBuf, size_t ulSize);
    ShellLine(const ShellLine&) = delete;
    ShellLine& operator=(const ShellLine&) = delete;

    /// Appends text as it is.
    ShellLine& Text(std::string_view text);
    /// Appends value as one single-quoted word (UPDATE_AppendQuoted).
    ShellLine& Quoted(std::string_view value);
    /// Appends value as one word: as it is when it is made only of characters the shell takes
    /// literally (letters, digits, "_-./+:,@%="), so that a path reads as the device expects;
    /// single-quoted otherwise.
    ShellLine& Word(std::string_view value);
    void Fail() { m_bOk = false; }
    bool Ok() const { return m_bOk; }
    const char* Get() const { return m_pszBuf; }

private:
    char* m_pszBuf;
    size_t m_ulSize;
    bool m_bOk = true;
};

/// Copies line into out, replacing every occurrence of secret (when not empty) by "******".
void UPDATE_MaskSecret(std::string_view line, std::string_view secret, char* pszOut, size_t ulOutSize);

/// A command for UPDATE_SpawnArgv built word by word: the argument vector the program is started
/// with and the line that shows it, its words joined by one blank (the line that is logged). A
/// command keeps the runner's limits, so that its line is one UPDATE_SpawnCmd would start the
/// same: at most UPDATE_CMD_MAX_ARGS words of at most UPDATE_CMD_MAX_ARG_LEN characters, no blank
/// inside a word, a line of at most UPDATE_CMD_MAX_LEN characters. An empty word shows in the
/// line and is no argument, as the line reads. Fixed room, no allocation.
class CmdArgv {
public:
    CmdArgv() = default;
    CmdArgv(const CmdArgv&) = delete;
    CmdArgv& operator=(const CmdArgv&) = delete;

    /// Appends a word. A word with a blank or a tab logs "Invalid argument: blank in %s" at once
    /// and fails the command.
    CmdArgv& Word(std::string_view word);
    /// Appends a number as a decimal word.
    CmdArgv& Number(unsigned long long ullValue);

    /// True when the command keeps the limits. The first time it does not, logs why: "Invalid
    /// argument: cmd len %d" with the line's length, or "Invalid argument: arg num %d arg len %d"
    /// with the words before the first one too many or too long and that word's length.
    bool Check();
    /// The line that shows the command (cut at UPDATE_CMD_MAX_LEN characters).
    const char* Line() const { return m_szLine; }
    /// Words that are arguments (word 0 included).
    size_t Count() const { return m_ulArgs; }
    /// Checks the command and starts it with UPDATE_SpawnArgv; -1 when it does not keep the limits.
    int Run();

private:
    static constexpr size_t kSlotSize = UPDATE_CMD_MAX_ARG_LEN + 1;

    char m_szLine[UPDATE_CMD_MAX_LEN + 1] = {};
    size_t m_ulLineLen = 0;  // of the whole line, also past the room
    size_t m_ulWords = 0;    // words appended
    char m_acSlots[UPDATE_CMD_MAX_ARGS * kSlotSize] = {};
    char* m_apszArgv[UPDATE_CMD_MAX_ARGS + 1] = {};
    size_t m_ulArgs = 0;
    int m_iBadNum = -1;      // arguments before the first one too many or too long
    size_t m_ulBadLen = 0;
    bool m_bFailed = false;  // refused and logged
};

/// The program that the shell would start for pszName: the first executable file of that name
/// along PATH ("/sbin:/usr/sbin:/bin:/usr/bin" when PATH is unset or empty), into pszOut; the
/// name itself when none is found (starting it then fails like a missing program).
void UPDATE_FindProgram(const char* pszName, char* pszOut, size_t ulSize);

/// Starts the program (looked up along PATH like the shell does) with its standard output into
/// a pipe, keeps the first line it writes as fgets would (at most ulSize - 1 characters, the
/// line end included), and waits for it. Its exit status is not looked at. The length of the
/// line kept (0: it wrote nothing, or could not be run), or -1 when it could not be started
/// (no pipe or no child process).
int UPDATE_SpawnReadLine(char* const apszArgv[], char* pszLine, size_t ulSize);
