// fwpack: makes, inspects, verifies and unpacks firmware packages ("Program.bin") on a host.
//
//   fwpack create -o OUT --inner INNER --pub PUB [--field2 TEXT] --board TYPE [--board TYPE ...]
//                 [--slot N=FILE ...] [--slots COUNT] [--flash-offset N=OFF ...]
//                 [--crc TEXT | --no-crc]
//   fwpack info [--json] FILE
//   fwpack verify FILE
//   fwpack extract FILE SLOT OUT
//
// Bad input ends with one line "fwpack: <file>: <reason>" on standard error and status 2.
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "update_check.h"
#include "update_package.h"
#include "update_raii.h"

namespace {

constexpr int EXIT_BAD_INPUT = 2;
constexpr uint32_t MAX_SLOTS = 65536;

[[noreturn]] __attribute__((format(printf, 2, 3))) void Fail(const std::string& strFile, const char* pszFmt, ...)
{
    char szReason[1024];
    va_list ap;
    va_start(ap, pszFmt);
    vsnprintf(szReason, sizeof(szReason), pszFmt, ap);
    va_end(ap);
    fprintf(stderr, "fwpack: %s: %s\n", strFile.c_str(), szReason);
    exit(EXIT_BAD_INPUT);
}

void Usage(FILE* pstOut)
{
    fputs("usage:\n"
          "  fwpack create -o OUT --inner INNER --pub PUB [--field2 TEXT] --board TYPE [--board TYPE ...]\n"
          "                [--slot N=FILE ...] [--slots COUNT] [--flash-offset N=OFF ...] [--crc TEXT | --no-crc]\n"
          "  fwpack info [--json] FILE\n"
          "  fwpack verify FILE\n"
          "  fwpack extract FILE SLOT OUT\n",
          pstOut);
}

[[noreturn]] void UsageError(const char* pszWhat)
{
    fprintf(stderr, "fwpack: %s\n", pszWhat);
    Usage(stderr);
    exit(EXIT_BAD_INPUT);
}

bool ParseU64(std::string_view sv, uint64_t* pullOut)
{
    if (sv.empty()) {
        return false;
    }
    int iBase = 10;
    if (sv.size() > 2 && sv[0] == '0' && (sv[1] == 'x' || sv[1] == 'X')) {
        iBase = 16;
        sv.remove_prefix(2);
    }
    uint64_t ullValue = 0;
    for (char c : sv) {
        int iDigit;
        if (c >= '0' && c <= '9') {
            iDigit = c - '0';
        } else if (iBase == 16 && c >= 'a' && c <= 'f') {
            iDigit = c - 'a' + 10;
        } else if (iBase == 16 && c >= 'A' && c <= 'F') {
            iDigit = c - 'A' + 10;
        } else {
            return false;
        }
        if (ullValue > (UINT64_MAX - static_cast<uint64_t>(iDigit)) / static_cast<uint64_t>(iBase)) {
            return false;
        }
        ullValue = ullValue * static_cast<uint64_t>(iBase) + static_cast<uint64_t>(iDigit);
    }
    *pullOut = ullValue;
    return true;
}

std::string BaseName(const std::string& strPath)
{
    size_t ulPos = strPath.find_last_of('/');
    return ulPos == std::string::npos ? strPath : strPath.substr(ulPos + 1);
}

std::string DirName(const std::string& strPath)
{
    size_t ulPos = strPath.find_last_of('/');
    if (ulPos == std::string::npos) {
        return ".";
    }
    return ulPos == 0 ? "/" : strPath.substr(0, ulPos);
}

int WriteAll(int iFd, const void* pData, size_t ulLen, off_t lOffset)
{
    const auto* p = static_cast<const uint8_t*>(pData);
    while (ulLen > 0) {
        ssize_t lRet = pwrite(iFd, p, ulLen, lOffset);
        if (lRet < 0 && errno == EINTR) {
            continue;
        }
        if (lRet <= 0) {
            return -1;
        }
        p += lRet;
        ulLen -= static_cast<size_t>(lRet);
        lOffset += lRet;
    }
    return 0;
}

ssize_t ReadAt(int iFd, void* pBuf, size_t ulLen, off_t lOffset)
{
    size_t ulDone = 0;
    while (ulDone < ulLen) {
        ssize_t lRet = pread(iFd, static_cast<uint8_t*>(pBuf) + ulDone, ulLen - ulDone,
                             lOffset + static_cast<off_t>(ulDone));
        if (lRet < 0 && errno == EINTR) {
            continue;
        }
        if (lRet < 0) {
            return -1;
        }
        if (lRet == 0) {
            break;
        }
        ulDone += static_cast<size_t>(lRet);
    }
    return static_cast<ssize_t>(ulDone);
}

// A temporary file beside the output that becomes the output only when complete.
class TempOutput {
public:
    explicit TempOutput(const std::string& strTarget) : m_strTarget(strTarget)
    {
        std::string strTemplate = DirName(strTarget) + "/." + BaseName(strTarget) + ".XXXXXX";
        m_vecName.assign(strTemplate.begin(), strTemplate.end());
        m_vecName.push_back('\0');
        m_fd.reset(mkstemp(m_vecName.data()));
        if (!m_fd) {
            Fail(strTarget, "cannot create a file in %s: %s", DirName(strTarget).c_str(), strerror(errno));
        }
    }
    ~TempOutput()
    {
        if (!m_bDone) {
            m_fd.reset();
            unlink(m_vecName.data());
        }
    }
    TempOutput(const TempOutput&) = delete;
    TempOutput& operator=(const TempOutput&) = delete;

    int fd() const { return m_fd.get(); }
    const char* name() const { return m_vecName.data(); }

    // Gives the file its final mode and name; on failure the temporary is removed.
    void Commit(mode_t mode)
    {
        if (fchmod(m_fd.get(), mode) != 0 || close(m_fd.release()) != 0) {
            Abandon("cannot write: %s", strerror(errno));
        }
        if (rename(m_vecName.data(), m_strTarget.c_str()) != 0) {
            Abandon("cannot rename the finished file into place: %s", strerror(errno));
        }
        m_bDone = true;
    }

    // Fail() exits without running destructors, so remove the temporary first.
    [[noreturn]] __attribute__((format(printf, 2, 3))) void Abandon(const char* pszFmt, ...)
    {
        char szReason[1024];
        va_list ap;
        va_start(ap, pszFmt);
        vsnprintf(szReason, sizeof(szReason), pszFmt, ap);
        va_end(ap);
        m_fd.reset();
        unlink(m_vecName.data());
        m_bDone = true;
        Fail(m_strTarget, "%s", szReason);
    }

private:
    std::string m_strTarget;
    std::vector<char> m_vecName;
    UniqueFd m_fd;
    bool m_bDone = false;
};

// ---------------------------------------------------------------------------------------------
// create

struct SlotArg {
    uint32_t ulSlot;
    std::string strFile;
};

struct CreateArgs {
    std::string strOut;
    std::string strInner;
    std::string strField2;
    std::string strPub;
    bool bHaveInner = false;
    bool bHavePub = false;
    std::vector<std::string> vecBoards;
    std::vector<SlotArg> vecSlots;
    std::vector<std::pair<uint32_t, uint32_t>> vecFlash;
    bool bHaveCount = false;
    uint32_t ulCount = 0;
    bool bHaveCrcText = false;
    std::string strCrcText;
    bool bNoCrc = false;
};

// Splits "N=VALUE"; the slot number must be below MAX_SLOTS.
bool SplitSlotArg(const std::string& strArg, uint32_t* pulSlot, std::string* pstrValue)
{
    size_t ulEq = strArg.find('=');
    uint64_t ullSlot = 0;
    if (ulEq == std::string::npos || !ParseU64(std::string_view(strArg).substr(0, ulEq), &ullSlot) ||
        ullSlot >= MAX_SLOTS) {
        return false;
    }
    *pulSlot = static_cast<uint32_t>(ullSlot);
    *pstrValue = strArg.substr(ulEq + 1);
    return true;
}

CreateArgs ParseCreate(int argc, char** argv)
{
    CreateArgs stArgs;
    for (int i = 0; i < argc; ++i) {
        std::string strOpt = argv[i];
        std::string strValue;
        bool bInline = false;
        size_t ulEq = strOpt.find('=');
        if (strOpt.rfind("--", 0) == 0 && ulEq != std::string::npos) {
            strValue = strOpt.substr(ulEq + 1);
            strOpt = strOpt.substr(0, ulEq);
            bInline = true;
        }
        if (strOpt == "--no-crc") {
            stArgs.bNoCrc = true;
            continue;
        }
        auto value = [&]() -> std::string {
            if (bInline) {
                return strValue;
            }
            if (i + 1 >= argc) {
                fprintf(stderr, "fwpack: option %s needs a value\n", strOpt.c_str());
                exit(EXIT_BAD_INPUT);
            }
            return argv[++i];
        };
        if (strOpt == "-o" || strOpt == "--output") {
            stArgs.strOut = value();
        } else if (strOpt == "--inner") {
            stArgs.strInner = value();
            stArgs.bHaveInner = true;
        } else if (strOpt == "--pub") {
            stArgs.strPub = value();
            stArgs.bHavePub = true;
        } else if (strOpt == "--field2") {
            stArgs.strField2 = value();
        } else if (strOpt == "--board") {
            stArgs.vecBoards.push_back(value());
        } else if (strOpt == "--crc") {
            stArgs.strCrcText = value();
            stArgs.bHaveCrcText = true;
        } else if (strOpt == "--slot") {
            std::string strArg = value();
            SlotArg stSlot;
            if (!SplitSlotArg(strArg, &stSlot.ulSlot, &stSlot.strFile) || stSlot.strFile.empty()) {
                fprintf(stderr, "fwpack: --slot %s: expected N=FILE with N below %u\n", strArg.c_str(), MAX_SLOTS);
                exit(EXIT_BAD_INPUT);
            }
            stArgs.vecSlots.push_back(stSlot);
        } else if (strOpt == "--flash-offset") {
            std::string strArg = value();
            uint32_t ulSlot = 0;
            std::string strOff;
            uint64_t ullOff = 0;
            if (!SplitSlotArg(strArg, &ulSlot, &strOff) || !ParseU64(strOff, &ullOff) || ullOff > UINT32_MAX) {
                fprintf(stderr, "fwpack: --flash-offset %s: expected N=OFFSET (32-bit, decimal or 0x hex)\n",
                        strArg.c_str());
                exit(EXIT_BAD_INPUT);
            }
            stArgs.vecFlash.emplace_back(ulSlot, static_cast<uint32_t>(ullOff));
        } else if (strOpt == "--slots") {
            std::string strArg = value();
            uint64_t ullCount = 0;
            if (!ParseU64(strArg, &ullCount) || ullCount > MAX_SLOTS) {
                fprintf(stderr, "fwpack: --slots %s: expected a count up to %u\n", strArg.c_str(), MAX_SLOTS);
                exit(EXIT_BAD_INPUT);
            }
            stArgs.ulCount = static_cast<uint32_t>(ullCount);
            stArgs.bHaveCount = true;
        } else {
            fprintf(stderr, "fwpack: unknown option %s\n", strOpt.c_str());
            Usage(stderr);
            exit(EXIT_BAD_INPUT);
        }
    }
    if (stArgs.strOut.empty()) {
        UsageError("create needs -o OUT");
    }
    if (!stArgs.bHaveInner || !stArgs.bHavePub) {
        Fail(stArgs.strOut, "create needs --inner and --pub");
    }
    if (stArgs.vecBoards.empty()) {
        Fail(stArgs.strOut, "create needs at least one --board");
    }
    if (stArgs.bNoCrc && stArgs.bHaveCrcText) {
        Fail(stArgs.strOut, "--crc and --no-crc exclude each other");
    }
    return stArgs;
}

int CmdCreate(int argc, char** argv)
{
    CreateArgs stArgs = ParseCreate(argc, argv);
    const std::string& strOut = stArgs.strOut;

    for (const std::string* pstr : {&stArgs.strInner, &stArgs.strField2, &stArgs.strPub, &stArgs.strCrcText}) {
        if (pstr->find('$') != std::string::npos) {
            Fail(strOut, "head field \"%s\" contains the separator '$'", pstr->c_str());
        }
    }
    std::string strList;
    for (const std::string& strBoard : stArgs.vecBoards) {
        if (strBoard.empty() || strBoard.find('$') != std::string::npos) {
            Fail(strOut, "board type \"%s\" is empty or contains '$'", strBoard.c_str());
        }
        if (!strList.empty()) {
            strList += '$';
        }
        strList += strBoard;
    }
    if (strList.size() >= UPDATE_PKG_COMPAT_SIZE) {
        Fail(strOut, "compatibility list of %zu characters exceeds %u", strList.size(), UPDATE_PKG_COMPAT_SIZE - 1);
    }

    uint32_t ulCount = 0;
    for (const SlotArg& stSlot : stArgs.vecSlots) {
        ulCount = stSlot.ulSlot + 1 > ulCount ? stSlot.ulSlot + 1 : ulCount;
    }
    for (const auto& stFlash : stArgs.vecFlash) {
        ulCount = stFlash.first + 1 > ulCount ? stFlash.first + 1 : ulCount;
    }
    if (stArgs.bHaveCount) {
        if (stArgs.ulCount < ulCount) {
            Fail(strOut, "slot %u out of range (--slots %u)", ulCount - 1, stArgs.ulCount);
        }
        ulCount = stArgs.ulCount;
    }

    std::vector<UPDATE_FILE_STRUCT_S> vecTable(ulCount);
    std::vector<std::string> vecFiles(ulCount);
    std::vector<bool> vecUsed(ulCount, false);
    for (const SlotArg& stSlot : stArgs.vecSlots) {
        if (vecUsed[stSlot.ulSlot]) {
            Fail(strOut, "slot %u given twice", stSlot.ulSlot);
        }
        vecUsed[stSlot.ulSlot] = true;
        vecFiles[stSlot.ulSlot] = stSlot.strFile;
        std::string strName = BaseName(stSlot.strFile);
        snprintf(vecTable[stSlot.ulSlot].FileName, UPDATE_FILE_NAME_SIZE, "%s", strName.c_str());
    }
    for (const auto& stFlash : stArgs.vecFlash) {
        vecTable[stFlash.first].FlashOffset = stFlash.second;
    }

    // The body starts at 4096, or after the table when the table reaches past it.
    uint64_t ullHeadEnd = UPDATE_PKG_TABLE_OFFSET + static_cast<uint64_t>(ulCount) * UPDATE_FILE_STRUCT_SIZE;
    uint64_t ullDataStart = ullHeadEnd > UPDATE_PKG_HEAD_SIZE ? ullHeadEnd : UPDATE_PKG_HEAD_SIZE;

    // Open every input first, so that a missing one fails before any output exists.
    std::vector<UniqueFd> vecFds(ulCount);
    uint64_t ullPos = ullDataStart;
    for (uint32_t i = 0; i < ulCount; ++i) {
        if (!vecUsed[i]) {
            continue;
        }
        vecFds[i].reset(open(vecFiles[i].c_str(), O_RDONLY | O_CLOEXEC));
        struct stat stSt {};
        if (!vecFds[i] || fstat(vecFds[i].get(), &stSt) != 0) {
            Fail(vecFiles[i], "cannot open sub-image for slot %u: %s", i, strerror(errno));
        }
        if (!S_ISREG(stSt.st_mode)) {
            Fail(vecFiles[i], "sub-image for slot %u is not a regular file", i);
        }
        uint64_t ullSize = static_cast<uint64_t>(stSt.st_size);
        if (ullSize > UINT32_MAX || ullPos > UINT32_MAX) {
            Fail(vecFiles[i], "sub-image for slot %u does not fit the 32-bit package fields", i);
        }
        vecTable[i].FileLength = static_cast<uint32_t>(ullSize);
        vecTable[i].FileOffset = static_cast<uint32_t>(ullPos);
        ullPos += ullSize;
    }

    std::vector<uint8_t> vecHead(ullDataStart, 0);
    memcpy(vecHead.data() + UPDATE_PKG_COMPAT_OFFSET, strList.data(), strList.size());
    vecHead[UPDATE_PKG_COUNT_OFFSET] = static_cast<uint8_t>(ulCount);
    vecHead[UPDATE_PKG_COUNT_OFFSET + 1] = static_cast<uint8_t>(ulCount >> 8);
    vecHead[UPDATE_PKG_COUNT_OFFSET + 2] = static_cast<uint8_t>(ulCount >> 16);
    vecHead[UPDATE_PKG_COUNT_OFFSET + 3] = static_cast<uint8_t>(ulCount >> 24);
    for (uint32_t i = 0; i < ulCount; ++i) {
        UPDATE_EncodeFileStruct(&vecTable[i], vecHead.data() + UPDATE_PKG_TABLE_OFFSET + i * UPDATE_FILE_STRUCT_SIZE);
    }

    TempOutput out(strOut);
    if (WriteAll(out.fd(), vecHead.data() + UPDATE_PKG_HEAD_SIZE, vecHead.size() - UPDATE_PKG_HEAD_SIZE,
                 UPDATE_PKG_HEAD_SIZE) != 0) {
        out.Abandon("cannot write: %s", strerror(errno));
    }
    uint32_t ulCrc = UPDATE_PkgCrc32(vecHead.data() + UPDATE_PKG_HEAD_SIZE, vecHead.size() - UPDATE_PKG_HEAD_SIZE,
                                     0xFFFFFFFFU);
    std::vector<uint8_t> vecBuf(UPDATE_PKG_BLOCK_SIZE);
    for (uint32_t i = 0; i < ulCount; ++i) {
        if (!vecUsed[i]) {
            continue;
        }
        uint64_t ullLeft = vecTable[i].FileLength;
        off_t lIn = 0;
        off_t lOutPos = static_cast<off_t>(vecTable[i].FileOffset);
        while (ullLeft > 0) {
            size_t ulStep = ullLeft < vecBuf.size() ? static_cast<size_t>(ullLeft) : vecBuf.size();
            ssize_t lGot = ReadAt(vecFds[i].get(), vecBuf.data(), ulStep, lIn);
            if (lGot <= 0) {
                // The input shrank or failed while being packed.
                int iErr = lGot < 0 ? errno : EIO;
                out.Abandon("cannot read %s: %s", vecFiles[i].c_str(), lGot < 0 ? strerror(iErr) : "file shrank");
            }
            if (WriteAll(out.fd(), vecBuf.data(), static_cast<size_t>(lGot), lOutPos) != 0) {
                out.Abandon("cannot write: %s", strerror(errno));
            }
            ulCrc = UPDATE_PkgCrc32(vecBuf.data(), static_cast<size_t>(lGot), ulCrc);
            lIn += lGot;
            lOutPos += lGot;
            ullLeft -= static_cast<uint64_t>(lGot);
        }
    }
    if (ftruncate(out.fd(), static_cast<off_t>(ullPos)) != 0) {
        out.Abandon("cannot write: %s", strerror(errno));
    }

    std::string strHead = stArgs.strInner + "$" + stArgs.strField2 + "$" + stArgs.strPub;
    if (!stArgs.bNoCrc) {
        strHead += "$";
        strHead += stArgs.bHaveCrcText ? stArgs.strCrcText : std::to_string(ulCrc);
    }
    if (strHead.size() >= UPDATE_PKG_VERSION_SIZE) {
        out.Abandon("version head of %zu characters exceeds %u", strHead.size(), UPDATE_PKG_VERSION_SIZE - 1);
    }
    memcpy(vecHead.data(), strHead.data(), strHead.size());
    if (WriteAll(out.fd(), vecHead.data(), UPDATE_PKG_HEAD_SIZE, 0) != 0) {
        out.Abandon("cannot write: %s", strerror(errno));
    }
    out.Commit(0644);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Reading a package: info, verify, extract

struct Package {
    std::string strFile;
    UniqueFd fd;
    uint64_t ullSize = 0;
    std::string strHeadText;
    std::vector<std::string> vecHeadFields;
    std::string strListText;
    std::vector<std::string> vecBoards;
    uint32_t ulCount = 0;
    std::vector<UPDATE_FILE_STRUCT_S> vecTable;
};

std::string FieldText(const uint8_t* p, size_t ulSize)
{
    return std::string(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), ulSize));
}

std::vector<std::string> Split(const std::string& strText)
{
    std::vector<std::string> vec;
    size_t ulStart = 0;
    for (;;) {
        size_t ulPos = strText.find('$', ulStart);
        vec.push_back(strText.substr(ulStart, ulPos == std::string::npos ? std::string::npos : ulPos - ulStart));
        if (ulPos == std::string::npos) {
            return vec;
        }
        ulStart = ulPos + 1;
    }
}

// Reads and checks head, list and table; every fault of the file is fatal (status 2).
Package OpenPackage(const std::string& strFile)
{
    Package stPkg;
    stPkg.strFile = strFile;
    stPkg.fd.reset(open(strFile.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat stSt {};
    if (!stPkg.fd || fstat(stPkg.fd.get(), &stSt) != 0) {
        Fail(strFile, "cannot open: %s", strerror(errno));
    }
    if (!S_ISREG(stSt.st_mode)) {
        Fail(strFile, "not a regular file");
    }
    stPkg.ullSize = static_cast<uint64_t>(stSt.st_size);
    if (stPkg.ullSize < UPDATE_PKG_TABLE_OFFSET) {
        Fail(strFile, "truncated package: %" PRIu64 " bytes, the header needs at least %u", stPkg.ullSize,
             UPDATE_PKG_TABLE_OFFSET);
    }
    std::vector<uint8_t> vecHead(UPDATE_PKG_TABLE_OFFSET);
    if (ReadAt(stPkg.fd.get(), vecHead.data(), vecHead.size(), 0) != static_cast<ssize_t>(vecHead.size())) {
        Fail(strFile, "cannot read the header: %s", strerror(errno));
    }
    stPkg.strHeadText = FieldText(vecHead.data(), UPDATE_PKG_VERSION_SIZE);
    stPkg.vecHeadFields = Split(stPkg.strHeadText);
    stPkg.strListText = FieldText(vecHead.data() + UPDATE_PKG_COMPAT_OFFSET, UPDATE_PKG_COMPAT_SIZE);
    if (!stPkg.strListText.empty()) {
        stPkg.vecBoards = Split(stPkg.strListText);
    }
    const uint8_t* pucCount = vecHead.data() + UPDATE_PKG_COUNT_OFFSET;
    stPkg.ulCount = static_cast<uint32_t>(pucCount[0]) | (static_cast<uint32_t>(pucCount[1]) << 8) |
                    (static_cast<uint32_t>(pucCount[2]) << 16) | (static_cast<uint32_t>(pucCount[3]) << 24);
    uint64_t ullTableEnd = UPDATE_PKG_TABLE_OFFSET + static_cast<uint64_t>(stPkg.ulCount) * UPDATE_FILE_STRUCT_SIZE;
    if (ullTableEnd > stPkg.ullSize) {
        Fail(strFile, "sub-image count %u does not fit in the file (table ends at %" PRIu64 ", file has %" PRIu64
             " bytes)", stPkg.ulCount, ullTableEnd, stPkg.ullSize);
    }
    std::vector<uint8_t> vecRaw(static_cast<size_t>(ullTableEnd - UPDATE_PKG_TABLE_OFFSET));
    if (ReadAt(stPkg.fd.get(), vecRaw.data(), vecRaw.size(), UPDATE_PKG_TABLE_OFFSET) !=
        static_cast<ssize_t>(vecRaw.size())) {
        Fail(strFile, "cannot read the sub-image table: %s", strerror(errno));
    }
    stPkg.vecTable.resize(stPkg.ulCount);
    for (uint32_t i = 0; i < stPkg.ulCount; ++i) {
        UPDATE_DecodeFileStruct(vecRaw.data() + i * UPDATE_FILE_STRUCT_SIZE, &stPkg.vecTable[i]);
    }
    return stPkg;
}

// A sub-image that reaches past the end of the file means the package was cut short.
void CheckSlotData(const Package& stPkg, uint32_t ulSlot)
{
    const UPDATE_FILE_STRUCT_S& stRec = stPkg.vecTable[ulSlot];
    uint64_t ullEnd = static_cast<uint64_t>(stRec.FileOffset) + stRec.FileLength;
    if (stRec.FileLength != 0 && ullEnd > stPkg.ullSize) {
        Fail(stPkg.strFile, "truncated package: slot %u ends at %" PRIu64 ", file has %" PRIu64 " bytes", ulSlot,
             ullEnd, stPkg.ullSize);
    }
}

struct CrcResult {
    bool bStored;
    uint32_t ulStored;
    uint32_t ulComputed;
};

CrcResult CheckCrc(const Package& stPkg)
{
    CrcResult stRes{};
    stRes.bStored = stPkg.vecHeadFields.size() >= 4;
    stRes.ulStored = stRes.bStored ? UPDATE_ParseCrcSum(stPkg.vecHeadFields[3].c_str()) : 0;
    if (UPDATE_CountFileCrc(stPkg.fd.get(), &stRes.ulComputed) != 0) {
        Fail(stPkg.strFile, "cannot read the body: %s", strerror(errno));
    }
    return stRes;
}

std::string HeadField(const Package& stPkg, size_t ulIndex)
{
    return ulIndex < stPkg.vecHeadFields.size() ? stPkg.vecHeadFields[ulIndex] : std::string();
}

void PrintJsonString(const std::string& str)
{
    putchar('"');
    for (unsigned char c : str) {
        switch (c) {
        case '"':
            fputs("\\\"", stdout);
            break;
        case '\\':
            fputs("\\\\", stdout);
            break;
        case '\n':
            fputs("\\n", stdout);
            break;
        case '\t':
            fputs("\\t", stdout);
            break;
        default:
            if (c < 0x20 || c >= 0x7f) {
                printf("\\u%04x", c);
            } else {
                putchar(c);
            }
        }
    }
    putchar('"');
}

int CmdInfo(int argc, char** argv)
{
    bool bJson = false;
    std::string strFile;
    for (int i = 0; i < argc; ++i) {
        if (strcmp(argv[i], "--json") == 0) {
            bJson = true;
        } else if (strFile.empty() && argv[i][0] != '\0') {
            strFile = argv[i];
        } else {
            UsageError("info takes [--json] FILE");
        }
    }
    if (strFile.empty()) {
        UsageError("info takes [--json] FILE");
    }
    Package stPkg = OpenPackage(strFile);
    for (uint32_t i = 0; i < stPkg.ulCount; ++i) {
        CheckSlotData(stPkg, i);
    }
    CrcResult stCrc = CheckCrc(stPkg);
    bool bMatch = stCrc.ulStored == stCrc.ulComputed;

    if (bJson) {
        printf("{\"file\": ");
        PrintJsonString(strFile);
        printf(", \"size\": %" PRIu64 ", \"head\": ", stPkg.ullSize);
        PrintJsonString(stPkg.strHeadText);
        printf(", \"inner\": ");
        PrintJsonString(HeadField(stPkg, 0));
        printf(", \"field2\": ");
        PrintJsonString(HeadField(stPkg, 1));
        printf(", \"pub\": ");
        PrintJsonString(HeadField(stPkg, 2));
        printf(", \"crc_text\": ");
        if (stCrc.bStored) {
            PrintJsonString(stPkg.vecHeadFields[3]);
        } else {
            printf("null");
        }
        printf(", \"crc_stored\": %u, \"crc_computed\": %u, \"crc_ok\": %s, \"boards\": [", stCrc.ulStored,
               stCrc.ulComputed, bMatch ? "true" : "false");
        for (size_t i = 0; i < stPkg.vecBoards.size(); ++i) {
            printf(i != 0 ? ", " : "");
            PrintJsonString(stPkg.vecBoards[i]);
        }
        printf("], \"count\": %u, \"slots\": [", stPkg.ulCount);
        for (uint32_t i = 0; i < stPkg.ulCount; ++i) {
            const UPDATE_FILE_STRUCT_S& stRec = stPkg.vecTable[i];
            printf("%s{\"slot\": %u, \"name\": ", i != 0 ? ", " : "", i);
            PrintJsonString(stRec.FileName);
            printf(", \"length\": %u, \"offset\": %u, \"flash_offset\": %u}", stRec.FileLength, stRec.FileOffset,
                   stRec.FlashOffset);
        }
        printf("]}\n");
        return 0;
    }

    printf("file: %s (%" PRIu64 " bytes)\n", strFile.c_str(), stPkg.ullSize);
    printf("head: %s\n", stPkg.strHeadText.c_str());
    printf("inner: %s\n", HeadField(stPkg, 0).c_str());
    printf("field2: %s\n", HeadField(stPkg, 1).c_str());
    printf("pub: %s\n", HeadField(stPkg, 2).c_str());
    printf("crc: %s\n", stCrc.bStored ? stPkg.vecHeadFields[3].c_str() : "(none)");
    printf("boards: %zu\n", stPkg.vecBoards.size());
    for (const std::string& strBoard : stPkg.vecBoards) {
        printf("  %s\n", strBoard.c_str());
    }
    printf("slots: %u\n", stPkg.ulCount);
    printf("  %-4s %-24s %10s %10s %10s\n", "slot", "name", "length", "offset", "flash");
    for (uint32_t i = 0; i < stPkg.ulCount; ++i) {
        const UPDATE_FILE_STRUCT_S& stRec = stPkg.vecTable[i];
        printf("  %-4u %-24s %10u %10u 0x%08x\n", i, stRec.FileName[0] != '\0' ? stRec.FileName : "-",
               stRec.FileLength, stRec.FileOffset, stRec.FlashOffset);
    }
    printf("checksum: %s (stored %u, computed %u)\n", bMatch ? "ok" : "MISMATCH", stCrc.ulStored, stCrc.ulComputed);
    return 0;
}

int CmdVerify(int argc, char** argv)
{
    if (argc != 1) {
        UsageError("verify takes FILE");
    }
    Package stPkg = OpenPackage(argv[0]);
    for (uint32_t i = 0; i < stPkg.ulCount; ++i) {
        CheckSlotData(stPkg, i);
    }
    CrcResult stCrc = CheckCrc(stPkg);
    if (stCrc.ulStored == stCrc.ulComputed) {
        printf("%s: checksum ok (%u)\n", argv[0], stCrc.ulComputed);
        return 0;
    }
    if (!stCrc.bStored) {
        printf("%s: checksum mismatch: the head has no checksum field (body %u)\n", argv[0], stCrc.ulComputed);
    } else {
        printf("%s: checksum mismatch: head says %u, body has %u\n", argv[0], stCrc.ulStored, stCrc.ulComputed);
    }
    return 1;
}

int CmdExtract(int argc, char** argv)
{
    if (argc != 3) {
        UsageError("extract takes FILE SLOT OUT");
    }
    Package stPkg = OpenPackage(argv[0]);
    uint64_t ullSlot = 0;
    if (!ParseU64(argv[1], &ullSlot)) {
        Fail(argv[0], "slot \"%s\" is not a number", argv[1]);
    }
    if (ullSlot >= stPkg.ulCount) {
        Fail(argv[0], "slot %" PRIu64 " out of range (the package has %u)", ullSlot, stPkg.ulCount);
    }
    uint32_t ulSlot = static_cast<uint32_t>(ullSlot);
    CheckSlotData(stPkg, ulSlot);
    const UPDATE_FILE_STRUCT_S& stRec = stPkg.vecTable[ulSlot];
    TempOutput out(argv[2]);
    if (UPDATE_UnpackFile(argv[0], stRec.FileOffset, stRec.FileLength, out.name()) != 0) {
        out.Abandon("cannot unpack slot %u of %s", ulSlot, argv[0]);
    }
    out.Commit(0644);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        UsageError("missing command");
    }
    std::string_view svCmd = argv[1];
    if (svCmd == "-h" || svCmd == "--help" || svCmd == "help") {
        Usage(stdout);
        return 0;
    }
    if (svCmd == "create") {
        return CmdCreate(argc - 2, argv + 2);
    }
    if (svCmd == "info") {
        return CmdInfo(argc - 2, argv + 2);
    }
    if (svCmd == "verify") {
        return CmdVerify(argc - 2, argv + 2);
    }
    if (svCmd == "extract") {
        return CmdExtract(argc - 2, argv + 2);
    }
    fprintf(stderr, "fwpack: unknown command %s\n", argv[1]);
    Usage(stderr);
    return EXIT_BAD_INPUT;
}
