// OEM customization archive: extraction and the four loads, and the manufacturing-
// information template adapted to the device's own identity values.
#include "update_custom.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "update_cmd.h"
#include "update_log.h"
#include "update_raii.h"

namespace {

constexpr size_t kBufSize = 512;  // a line, the nvram line and each command line

struct IDENTITY_KEY_S {
    const char* pszKey;
    const char* pszCmd;
};

// Tested in this order; the first whose name begins the line's key wins.
constexpr IDENTITY_KEY_S kIdentityKeys[] = {
    {"DEVICE_SERIAL_NUMBER", "cat /proc/nvram | grep DEVICE_SERIAL_NUMBER"},
    {"MAC_ADDRESS", "cat /proc/nvram | grep MAC_ADDRESS"},
    {"BOARD_SERIAL_NUMBER", "cat /proc/nvram | grep BOARD_SERIAL_NUMBER"},
};

bool IsPlainWordChar(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           strchr("_-./+:,@%=", c) != nullptr;
}

// A command line built piece by piece in a fixed buffer. Paths go in as one shell word:
// as they are when made only of plain characters (the usual case, so the line reads as
// the device expects), single-quoted otherwise. Any overflow marks the line unusable.
class CmdLine {
public:
    CmdLine& Text(std::string_view text)
    {
        if (m_bOk) {
            if (m_ulLen + text.size() >= sizeof(m_szBuf)) {
                m_bOk = false;
            } else {
                memcpy(m_szBuf + m_ulLen, text.data(), text.size());
                m_ulLen += text.size();
                m_szBuf[m_ulLen] = '\0';
            }
        }
        return *this;
    }
    CmdLine& Word(std::string_view value)
    {
        bool bPlain = !value.empty();
        for (char c : value) {
            bPlain = bPlain && IsPlainWordChar(static_cast<unsigned char>(c));
        }
        if (bPlain) {
            return Text(value);
        }
        if (m_bOk && UPDATE_AppendQuoted(m_szBuf, sizeof(m_szBuf), value) != 0) {
            m_bOk = false;
        }
        m_ulLen = strlen(m_szBuf);
        return *this;
    }
    bool Ok() const { return m_bOk; }
    const char* Get() const { return m_szBuf; }

private:
    char m_szBuf[kBufSize] = {};
    size_t m_ulLen = 0;
    bool m_bOk = true;
};

bool FileExists(const char* pszPath) { return access(pszPath, F_OK) == 0; }

// "/tmp/oem/<name>" into szPath; false when it does not fit.
bool OemPath(const char* pszName, char (&szPath)[kBufSize])
{
    int iLen = snprintf(szPath, sizeof(szPath), "%s/%s", UPDATE_OEM_DIR, pszName);
    return iLen > 0 && static_cast<size_t>(iLen) < sizeof(szPath);
}

// Logs the command and runs it; a command that did not fit its buffer is not run.
int RecordAndRun(const CmdLine& cmd)
{
    if (!cmd.Ok()) {
        UPDATE_RECORD("command line too long: %.64s...", cmd.Get());
        return -1;
    }
    UPDATE_RECORD("%s", cmd.Get());
    return UPDATE_ExecCmd(cmd.Get());
}

// The key of a line: its first run of characters without a colon, leading colons skipped.
std::string_view LineKey(const char* pszLine)
{
    const char* p = pszLine;
    while (*p == ':') {
        ++p;
    }
    const char* pszEnd = strchrnul(p, ':');
    return std::string_view(p, static_cast<size_t>(pszEnd - p));
}

// The device's line for a key, from the nvram view. false when it gives none.
bool ReadNvramLine(const char* pszCmd, char (&szLine)[kBufSize])
{
    UniquePipe pipe(popen(pszCmd, "r"));
    if (!pipe) {
        return false;
    }
    bool bGot = fgets(szLine, sizeof(szLine), pipe.get()) != nullptr;
    pipe.close();
    return bGot;
}

}  // namespace

int UPDATE_AdaptManuInfo(const char* pszSrcFile, const char* pszDstFile)
{
    UniqueFile src(fopen(pszSrcFile, "r+"));
    if (!src) {
        UPDATE_LOG("Read MaunInfoFile: %s failed", pszSrcFile);
        return -1;
    }
    CmdLine rm;
    rm.Text("rm -rf ").Word(pszDstFile);
    if (rm.Ok()) {
        (void)UPDATE_ExecCmd(rm.Get());
    }
    UniqueFd fd(open(pszDstFile, O_RDWR | O_CREAT | O_TRUNC, 0777));
    // The process's file-creation mask would narrow the bits; the file is meant to be 0777.
    if (!fd || fchmod(fd.get(), 0777) != 0) {
        UPDATE_LOG("Write MaunInfoFile: %s failed", pszDstFile);
        return -1;
    }
    UniqueFile dst(fdopen(fd.get(), "w+"));
    if (!dst) {
        UPDATE_LOG("Write MaunInfoFile: %s failed", pszDstFile);
        return -1;
    }
    fd.release();

    char szLine[kBufSize];
    char szDevice[kBufSize];
    while (fgets(szLine, sizeof(szLine), src.get()) != nullptr) {
        std::string_view key = LineKey(szLine);
        for (const IDENTITY_KEY_S& stId : kIdentityKeys) {
            if (key.starts_with(stId.pszKey)) {
                if (ReadNvramLine(stId.pszCmd, szDevice)) {
                    memcpy(szLine, szDevice, sizeof(szLine));
                }
                break;
            }
        }
        if (fputs(szLine, dst.get()) < 0) {
            UPDATE_LOG("Write MaunInfoFile: %s failed", pszDstFile);
            return -1;
        }
    }
    if (dst.close() != 0) {
        UPDATE_LOG("Write MaunInfoFile: %s failed", pszDstFile);
        return -1;
    }
    return 0;
}

int UPDATE_LoadManuInfo(const char* pszManuInfoFile)
{
    UPDATE_RECORD("UPDATE_LoadManuInfo file : %s.", pszManuInfoFile);
    if (!FileExists(pszManuInfoFile)) {
        return 0;
    }
    int iRet = UPDATE_AdaptManuInfo(pszManuInfoFile, UPDATE_MANUINFO_TMP_FILE);
    if (iRet != 0) {
        UPDATE_RECORD("UPDATE_AdaptManuInfo file failed: %s.", pszManuInfoFile);
        return iRet;
    }
    CmdLine cmd;
    cmd.Text("loadtools ").Word(UPDATE_MANUINFO_TMP_FILE).Text(" ManuInfo");
    return RecordAndRun(cmd);
}

int UPDATE_LoadCfgInfo(const char* pszCfgInfoFile)
{
    CmdLine cmd;
    cmd.Text("loadtools ").Word(pszCfgInfoFile).Text(" CfgInfo");
    if (!FileExists(pszCfgInfoFile)) {
        return 0;
    }
    return RecordAndRun(cmd);
}

int UPDATE_LoadLogoFile(const char* pszFileName)
{
    char szPath[kBufSize];
    if (!OemPath(pszFileName, szPath) || !FileExists(szPath)) {
        return 0;
    }
    CmdLine mv;
    mv.Text("mv ").Word(szPath).Text(" /tmp/");
    if (mv.Ok()) {
        (void)UPDATE_ExecCmd(mv.Get());
    }
    char szTarget[kBufSize];
    snprintf(szTarget, sizeof(szTarget), "/tmp/%s", pszFileName);
    CmdLine cmd;
    cmd.Text("flash_tool w ").Word(szTarget);
    return RecordAndRun(cmd);
}

int UPDATE_LoadResFile(const char* pszFileName)
{
    char szPath[kBufSize];
    if (!OemPath(pszFileName, szPath) || !FileExists(szPath)) {
        return 0;
    }
    CmdLine pack;
    pack.Text("cd ").Word(UPDATE_OEM_DIR).Text(";tar zcvf /tmp/").Word(UPDATE_RES_TAR_NAME).Text(" ");
    pack.Word(pszFileName).Text(";cd -");
    if (pack.Ok()) {
        (void)UPDATE_ExecCmd(pack.Get());
    }
    CmdLine cmd;
    cmd.Text("flash_tool w /tmp/").Word(UPDATE_RES_TAR_NAME);
    return RecordAndRun(cmd);
}

int UPDATE_LoadCustom(const char* pszZipFile)
{
    CmdLine unzip;
    unzip.Text("mkdir -p ").Word(UPDATE_OEM_DIR).Text(";unzip ").Word(pszZipFile).Text(" -d /tmp");
    int iRet = unzip.Ok() ? UPDATE_ExecCmd(unzip.Get()) : -1;
    if (iRet != 0) {
        UPDATE_RECORD("tar file %s failed.", pszZipFile);
        return iRet;
    }
    if (UPDATE_LoadManuInfo(UPDATE_MANUINFO_FILE) != 0) {
        UPDATE_RECORD("UPDATE_LoadManuInfo failed.");
    }
    if (UPDATE_LoadCfgInfo(UPDATE_OEM_CFGINFO_FILE) != 0) {
        UPDATE_RECORD("UPDATE_LoadCfgInfo failed.");
    }
    if (UPDATE_LoadLogoFile(UPDATE_BOOTLOGO_NAME) != 0) {
        UPDATE_RECORD("UPDATE_LoadLogoFile %s failed.", UPDATE_BOOTLOGO_NAME);
    }
    if (UPDATE_LoadResFile(UPDATE_RES_NAME) != 0) {
        UPDATE_RECORD("UPDATE_LoadLogoFile %s failed.", UPDATE_RES_NAME);
    }
    return 0;
}
