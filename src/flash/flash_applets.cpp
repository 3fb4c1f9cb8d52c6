// The built-in flash tools. They work on the MTD character devices (update_mtd.h) and report
// every failure with one "update: ..." line on standard error and exit status 1.
//
// The "OrDie" helpers print their message and hand a failure value back instead of ending the
// process; the applet bodies turn it into their status 1 right away. So every failure leaves
// through the applet entry, and the owners below close the devices and free the buffers.
#include "flash_applets.h"

#include "update_log.h"
#include "update_mtd.h"
#include "update_raii.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Size of both buffers that UPDATE_FlashcpMain allocates, so no single read, write or compare in
// FlashcpRun or FlashcpFits may ask for more than this.
constexpr size_t kChunk = 8192;
constexpr int kFail = 1;

/// "\r<phase>: <cur>/<total> (<pct>%) ", flushed.
void PrintCopyProgress(const char* pszPhase, uint64_t ullCur, uint64_t ullTotal)
{
    // A total of 0 skips the division. Otherwise the result rounds down: 3 of 8 gives 37.
    uint64_t ullPct = (ullTotal == 0) ? ullCur * 100 : ullCur * 100 / ullTotal;
    printf("\r%s: %lu/%lu (%u%%) ", pszPhase, static_cast<unsigned long>(ullCur),
           static_cast<unsigned long>(ullTotal), static_cast<unsigned>(ullPct));
    fflush(nullptr);
}

void PrintEraseProgress(uint32_t ulEraseSize, uint32_t ulStart, uint32_t ulSize)
{
    // The product is formed in 64 bits because ulStart * 100 would overflow 32 bits from a start
    // of 42949673, about 41 MiB into the device.
    uint64_t ullPct = (ulSize == 0) ? 100 : static_cast<uint64_t>(ulStart) * 100 / ulSize;
    printf("\rErasing %u Kibyte @ %x - %2u%% complete.", ulEraseSize / 1024, ulStart,
           static_cast<unsigned>(ullPct));
    fflush(nullptr);
}

/// Numbers as decimal, 0x hexadecimal or leading-0 octal; the whole word must be a number
/// that fits 32 bits.
bool ParseNumber(const char* pszText, uint32_t* pulValue)
{
    // strtoull would also take leading blanks and a sign.
    if (pszText == nullptr || *pszText < '0' || *pszText > '9') {
        return false;
    }
    // strtoull reports overflow only through errno and does not clear it on success, so an old
    // error would make a good number look bad.
    errno = 0;
    char* pszEnd = nullptr;
    // Base 0 picks the radix from the prefix: "0x20000" gives 131072 and "010" gives 8. In "12k"
    // or "08" the parse stops early, pszEnd points at the leftover character, and the word is
    // refused. The target keeps its old value on every refusal.
    unsigned long long ullValue = strtoull(pszText, &pszEnd, 0);
    if (errno != 0 || *pszEnd != '\0' || ullValue > UINT32_MAX) {
        return false;
    }
    *pulValue = static_cast<uint32_t>(ullValue);
    return true;
}

/// Repeats a read or write until count bytes moved or the end of the file; interrupted calls
/// are repeated. On an error: the bytes moved so far, or the error when none were.
template <typename Byte, typename Io>
ssize_t RepeatFull(Io pfnIo, int iFd, Byte* pucBuf, size_t ulCount)
{
    size_t ulDone = 0;
    while (ulDone < ulCount) {
        ssize_t lMoved = pfnIo(iFd, pucBuf + ulDone, ulCount - ulDone);
        if (lMoved < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Bytes already moved take precedence over the error, so callers detect a failure by
            // comparing the result with the count they asked for, not only by testing for a
            // negative value.
            return (ulDone > 0) ? static_cast<ssize_t>(ulDone) : lMoved;
        }
        // A result of 0 is the end of the file for a read; without this exit the loop would repeat
        // the same call forever.
        if (lMoved == 0) {
            break;
        }
        ulDone += static_cast<size_t>(lMoved);
    }
    return static_cast<ssize_t>(ulDone);
}

// Hands back the failure status so that the option loop can print the usage and leave in one
// return statement.
int FlashcpUsage(const char* pszName)
{
    UPDATE_PrintErr("Usage: %s [-v] -g file_offset -l file_length -o flash_offset\n", pszName);
    return kFail;
}

/// The checks that need no flash change, made before the first erase so that a bad command
/// line or file never costs the partition: the range lies inside the device, starts on an erase
/// block, ends on a whole page, and the file holds the range and can be read.
bool FlashcpFits(int iFile, const char* pszFile, const struct stat& stFile, uint32_t ulFileOffset,
                 uint64_t ullLength, const char* pszDevice, const mtd_info_user& stInfo,
                 uint32_t ulFlashOffset, uint8_t* pucSrc)
{
    // The sum needs 64 bits: offset 0xfffff000 plus length 0x2000 would wrap to 0x1000 in 32 bits
    // and pass the size check below.
    const uint64_t ullEnd = static_cast<uint64_t>(ulFlashOffset) + ullLength;
    if (ullEnd > stInfo.size) {
        UPDATE_PrintErr("update: 0x%llx bytes at 0x%x pass the end of %s (size 0x%x)\n",
                static_cast<unsigned long long>(ullLength), ulFlashOffset, pszDevice, stInfo.size);
        return false;
    }
    // Erasing works on whole blocks, so a start inside a block would also wipe the bytes in front
    // of the range. The caller has already refused an erase size of 0, which this division relies
    // on.
    if (ulFlashOffset % stInfo.erasesize != 0) {
        UPDATE_PrintErr("update: flash offset 0x%x is not a multiple of the erase size 0x%x of %s\n",
                ulFlashOffset, stInfo.erasesize, pszDevice);
        return false;
    }
    // A page size of 1 accepts any length. With 2048-byte pages a length of 5000 is refused, since
    // 904 bytes would be left over after two pages.
    if (stInfo.writesize > 1 && ullLength % stInfo.writesize != 0) {
        UPDATE_PrintErr("update: length 0x%llx is not a multiple of the page size 0x%x of %s\n",
                static_cast<unsigned long long>(ullLength), stInfo.writesize, pszDevice);
        return false;
    }
    const uint64_t ullFileEnd = static_cast<uint64_t>(ulFileOffset) + ullLength;
    if (ullFileEnd > static_cast<uint64_t>(stFile.st_size)) {
        UPDATE_PrintErr("update: '%s' holds %lld bytes, fewer than offset 0x%x + length 0x%llx\n",
                pszFile, static_cast<long long>(stFile.st_size), ulFileOffset,
                static_cast<unsigned long long>(ullLength));
        return false;
    }
    // A file that opens but cannot be read (a directory, a failing disk) shows on its first chunk.
    if (UPDATE_SeekOrDie(iFile, ulFileOffset, SEEK_SET) < 0) {
        return false;
    }
    // The probe is capped at one chunk because pucSrc holds no more. It moves the file position,
    // which is harmless since each pass of FlashcpRun seeks again.
    const size_t ulProbe = static_cast<size_t>(std::min<uint64_t>(kChunk, ullLength));
    // A read that ends early at the end of the file leaves errno alone, so a 0 here lets the
    // message tell that case from a real read error.
    errno = 0;
    if (UPDATE_ReadFull(iFile, pucSrc, ulProbe) != static_cast<ssize_t>(ulProbe)) {
        UPDATE_PrintErr("update: can't read '%s' (error %s)\n", pszFile,
                errno != 0 ? strerror(errno) : "end of file");
        return false;
    }
    return true;
}

/// Erases, writes and verifies; the owners of the caller close and free.
int FlashcpRun(const char* pszFile, const char* pszDevice, uint32_t ulFileOffset, uint32_t ulLength,
               uint32_t ulFlashOffset, uint8_t* pucSrc, uint8_t* pucDev)
{
    UniqueFd file(UPDATE_OpenOrDie(pszFile, O_RDONLY));
    if (!file) {
        return kFail;
    }
    struct stat stFile = {};
    if (fstat(file.get(), &stFile) != 0) {
        UPDATE_PrintErr("update: can't stat '%s' (error %s)\n", pszFile, strerror(errno));
        return kFail;
    }
    // Opened for reading as well as writing because the verify pass reads back through the same
    // descriptor. O_SYNC asks for each write to be completed on the device before it returns.
    UniqueFd dev(UPDATE_OpenOrDie(pszDevice, O_RDWR | O_SYNC));
    if (!dev) {
        return kFail;
    }
    mtd_info_user stInfo = {};
    if (UPDATE_MtdInfo(dev.get(), &stInfo) < 0) {
        UPDATE_PrintErr("update: %s is not a MTD flash device\n", pszDevice);
        return kFail;
    }
    // The erase size is a divisor in FlashcpFits and in the block count below, so 0 has to be
    // turned away first.
    if (stInfo.erasesize == 0) {
        UPDATE_PrintErr("update: %s reports an erase size of 0\n", pszDevice);
        return kFail;
    }

    // A length of 0, also the default without -l, stands for the size of the whole file. It is
    // kept in 64 bits so that a large file size is not cut down before the range checks see it.
    uint64_t ullLength = ulLength;
    if (ullLength == 0) {
        ullLength = static_cast<uint64_t>(stFile.st_size);
    }
    // For an empty file the checks are skipped; the block count then comes out as 0 and both
    // passes have nothing to do, so flash stays unchanged.
    if (ullLength > 0 && !FlashcpFits(file.get(), pszFile, stFile, ulFileOffset, ullLength, pszDevice,
                                      stInfo, ulFlashOffset, pucSrc)) {
        return kFail;
    }

    // Erase every block the range touches, starting at the flash offset.
    uint64_t ullBlocks = (ullLength + stInfo.erasesize - 1) / stInfo.erasesize;
    // With 0x20000-byte blocks, a length of 300000 at offset 0x40000 rounds up to 3 blocks, erased
    // at 0x40000, 0x60000 and 0x80000. The last block is erased whole, so its bytes past the range
    // are left blank.
    uint64_t ullStart = ulFlashOffset;
    for (uint64_t i = 1; i <= ullBlocks; ++i) {
        PrintCopyProgress("Erasing block", i, ullBlocks);
        const FLASH_ERASE_INFO_S stErase = {static_cast<uint32_t>(ullStart), stInfo.erasesize};
        // The range test below can fail without any system call, and the message must not then
        // show an older error.
        errno = 0;
        // The start was narrowed to 32 bits for stErase, so the test on the full value comes first
        // and keeps a truncated address from reaching the erase request.
        if (ullStart > UINT32_MAX || UPDATE_MtdErase(dev.get(), &stErase) < 0) {
            UPDATE_PrintErr("update: erase error at 0x%llx on %s (error %s)\n",
                    static_cast<unsigned long long>(ullStart), pszDevice, strerror(errno));
            return kFail;
        }
        ullStart += stInfo.erasesize;
    }
    printf("\n");
    fflush(nullptr);

    // Pass 1 writes, pass 2 reads back and compares.
    for (int iPass = 1; iPass <= 2; ++iPass) {
        // Both passes read the same file range, and the first leaves the position at its end, so
        // each pass has to rewind.
        if (UPDATE_SeekOrDie(file.get(), ulFileOffset, SEEK_SET) < 0) {
            return kFail;
        }
        const char* pszPhase = (iPass == 1) ? "Writing kb" : "Verifying kb";
        uint64_t ullDone = 0;
        while (ullDone < ullLength) {
            // The last chunk takes what is left: 20000 bytes move as 8192, 8192 and 3616.
            size_t ulChunk = static_cast<size_t>(std::min<uint64_t>(kChunk, ullLength - ullDone));
            // Printed before the chunk is handled, in whole KiB, so the counter stops short of the
            // total: 20000 bytes end at 16/19 (84%).
            PrintCopyProgress(pszPhase, ullDone / 1024, ullLength / 1024);
            if (UPDATE_ReadOrDie(file.get(), pucSrc, ulChunk) < 0) {
                return kFail;
            }
            if (iPass == 1) {
                errno = 0;
                ssize_t lWritten = UPDATE_MtdWrite(dev.get(), ulFlashOffset + ullDone, pucSrc, ulChunk);
                // A partial write counts as a failure and is not resumed here. The offset in the
                // message counts from the start of the range; add the flash offset to get the
                // device address.
                if (lWritten != static_cast<ssize_t>(ulChunk)) {
                    UPDATE_PrintErr("update: write error at 0x%lx on %s, write returned %d (error %s)\n",
                            static_cast<unsigned long>(ullDone), pszDevice, static_cast<int>(lWritten),
                            strerror(errno));
                    return kFail;
                }
            } else {
                if (UPDATE_MtdRead(dev.get(), ulFlashOffset + ullDone, pucDev, ulChunk) !=
                    static_cast<ssize_t>(ulChunk)) {
                    UPDATE_PrintErr("update: short read\n");
                    return kFail;
                }
                // The file is read again for this comparison, so pucSrc holds the expected bytes
                // and pucDev what the device returned for the same chunk.
                if (memcmp(pucSrc, pucDev, ulChunk) != 0) {
                    UPDATE_PrintErr("update: verification mismatch at 0x%lx\n",
                            static_cast<unsigned long>(ullDone));
                    return kFail;
                }
            }
            ullDone += ulChunk;
        }
        printf("\n");
        fflush(nullptr);
    }
    return 0;
}

} // namespace

int UPDATE_OpenOrDie(const char* pszPath, int iFlags)
{
    // O_CLOEXEC keeps the descriptor out of programs started later. The mode argument matters only
    // when a caller's flags ask for the file to be created.
    int iFd = open(pszPath, iFlags | O_CLOEXEC, 0666);
    if (iFd < 0) {
        UPDATE_PrintErr("update: can't open '%s' (error %s)\n", pszPath, strerror(errno));
    }
    return iFd;
}

off_t UPDATE_SeekOrDie(int iFd, off_t lOffset, int iWhence)
{
    off_t lPos = lseek(iFd, lOffset, iWhence);
    if (lPos == static_cast<off_t>(-1)) {
        // Only a SEEK_SET offset is an absolute position worth printing; for the other origins the
        // number alone would mislead.
        if (iWhence == SEEK_SET) {
            UPDATE_PrintErr("update: lseek(%lu) (error %s)\n", static_cast<unsigned long>(lOffset),
                    strerror(errno));
        } else {
            UPDATE_PrintErr("update: lseek (error %s)\n", strerror(errno));
        }
    }
    return lPos;
}

ssize_t UPDATE_ReadFull(int iFd, void* pBuf, size_t ulCount)
{
    return RepeatFull(read, iFd, static_cast<uint8_t*>(pBuf), ulCount);
}

ssize_t UPDATE_ReadOrDie(int iFd, void* pBuf, size_t ulCount)
{
    if (ulCount == 0) {
        return 0;
    }
    ssize_t lRead = UPDATE_ReadFull(iFd, pBuf, ulCount);
    // The count is cast to signed on purpose: compared as unsigned, a result of -1 would become a
    // huge value and pass as a full read. An error and an early end of file both return -1, even
    // if part of the buffer was filled.
    if (lRead < static_cast<ssize_t>(ulCount)) {
        UPDATE_PrintErr("update: short read\n");
        return -1;
    }
    return lRead;
}

ssize_t UPDATE_WriteFull(int iFd, const void* pBuf, size_t ulCount)
{
    return RepeatFull(write, iFd, static_cast<const uint8_t*>(pBuf), ulCount);
}

// Callers pass the request as the first argument, so it has just run and errno still belongs to it
// when the message is built. The result is passed through unchanged for the caller to test.
int UPDATE_RequestOrDie(int iRet, unsigned long ulRequest)
{
    if (iRet < 0) {
        UPDATE_PrintErr("update: ioctl %#x failed (error %s)\n", static_cast<unsigned>(ulRequest),
                strerror(errno));
    }
    return iRet;
}

void* UPDATE_MallocOrDie(size_t ulSize)
{
    void* p = malloc(ulSize);
    // malloc may return nullptr for a size of 0, which is not a shortage of memory.
    if (p == nullptr && ulSize != 0) {
        UPDATE_PrintErr("update: out-of-memory\n");
    }
    return p;
}

int UPDATE_FlashcpMain(int argc, char* argv[])
{
    const char* pszName = (argc > 0 && argv[0] != nullptr) ? argv[0] : "flashcp";
    // Both buffers are obtained before any option is parsed or device opened, so running out of
    // memory cannot interrupt a half-finished flash change.
    UniqueMem<uint8_t> src(static_cast<uint8_t*>(UPDATE_MallocOrDie(kChunk)));
    UniqueMem<uint8_t> dev(static_cast<uint8_t*>(UPDATE_MallocOrDie(kChunk)));
    if (!src || !dev) {
        return kFail;
    }

    uint32_t ulFileOffset = 0;
    uint32_t ulLength = 0;
    uint32_t ulFlashOffset = 0;
    optind = 0; // full reset: the applet may run more than once in a process
    opterr = 0;
    // The leading colon makes getopt return ':' for a missing option value. That, an unknown
    // option and -h all reach the default case, which prints the usage and gives status 1.
    for (int iOpt; (iOpt = getopt(argc, argv, ":hg:l:o:")) != -1;) {
        uint32_t* pulTarget = nullptr;
        switch (iOpt) {
        case 'g':
            pulTarget = &ulFileOffset;
            break;
        case 'l':
            pulTarget = &ulLength;
            break;
        case 'o':
            pulTarget = &ulFlashOffset;
            break;
        default:
            return FlashcpUsage(pszName);
        }
        // Every case that leaves the switch has set pulTarget, so it is not null here. A repeated
        // option overwrites the earlier value.
        if (!ParseNumber(optarg, pulTarget)) {
            return FlashcpUsage(pszName);
        }
    }
    // After the loop optind is the index of FILE, and DEVICE follows it; the bounds tests keep a
    // short command line from reading past argv.
    const char* pszFile = (optind < argc) ? argv[optind] : "";
    const char* pszDevice = (optind + 1 < argc) ? argv[optind + 1] : "";
    return FlashcpRun(pszFile, pszDevice, ulFileOffset, ulLength, ulFlashOffset, src.get(), dev.get());
}

int UPDATE_FlashEraseallMain(int argc, char* argv[])
{
    const char* pszDevice = (argc > 1 && argv[1] != nullptr) ? argv[1] : "";
    UniqueFd dev(UPDATE_OpenOrDie(pszDevice, O_RDWR));
    if (!dev) {
        return kFail;
    }
    struct stat stDev = {};
    if (fstat(dev.get(), &stDev) != 0 || !S_ISCHR(stDev.st_mode)) {
        UPDATE_PrintErr("update: %s: not a char device\n", pszDevice);
        return kFail;
    }
    mtd_info_user stInfo = {};
    // MEMGETINFO is passed only to name the request in the message; UPDATE_MtdInfo has already run
    // by then.
    if (UPDATE_RequestOrDie(UPDATE_MtdInfo(dev.get(), &stInfo), MEMGETINFO) < 0) {
        return kFail;
    }
    // The loop below advances by this value and would not end with 0.
    if (stInfo.erasesize == 0) {
        UPDATE_PrintErr("update: %s reports an erase size of 0\n", pszDevice);
        return kFail;
    }
    const bool bNand = (stInfo.type == MTD_NANDFLASH);

    bool bBadBlockCheck = true;
    // The 64-bit counter lets the loop finish on a device that reaches almost to 4 GiB, where a
    // 32-bit start would wrap to 0 after the last block and erase again from the beginning.
    for (uint64_t ullStart = 0; ullStart < stInfo.size; ullStart += stInfo.erasesize) {
        const auto ulStart = static_cast<uint32_t>(ullStart);
        if (bBadBlockCheck) {
            // Positive means bad, 0 means good, and a negative result is a failed query whose
            // reason is read from errno before any other call can change it.
            int iBad = UPDATE_MtdBlockIsBad(dev.get(), ullStart);
            if (iBad > 0) {
                printf("update: \nSkipping bad block at 0x%08x", ulStart);
                fflush(stdout);
                continue;
            }
            if (iBad < 0) {
                if (errno != EOPNOTSUPP) {
                    UPDATE_PrintErr("update: MEMGETBADBLOCK error (error %s)\n", strerror(errno));
                    return kFail;
                }
                // A driver without bad-block support is asked only once. On other flash types the
                // loop then erases each block unasked, but NAND stops here, because erasing a bad
                // block can destroy the mark that identifies it.
                bBadBlockCheck = false;
                if (bNand) {
                    UPDATE_PrintErr("update: bad block check not available\n");
                    return kFail;
                }
            }
        }
        PrintEraseProgress(stInfo.erasesize, ulStart, stInfo.size);
        const FLASH_ERASE_INFO_S stErase = {ulStart, stInfo.erasesize};
        // The first failed erase ends the run; blocks before it stay erased.
        if (UPDATE_RequestOrDie(UPDATE_MtdErase(dev.get(), &stErase), MEMERASE) < 0) {
            return kFail;
        }
    }
    // The loop prints the start of each block, so it ends below 100%: with 0x20000-byte blocks on
    // a 0x100000-byte device the last figure is 87%. This call prints the closing 100%.
    PrintEraseProgress(stInfo.erasesize, stInfo.size, stInfo.size);
    printf("\n");
    fflush(nullptr);
    return 0;
}
