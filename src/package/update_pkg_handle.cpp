// The package of a run: one open, one read that verifies it and keeps what the run uses.
#include "update_pkg_handle.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "update_devpath.h"
#include "update_events.h"
#include "update_keys.h"
#include "update_log.h"
#include "update_pkg_io.h"
#include "update_raii.h"
#include "update_sign.h"
#include "update_workfile.h"

namespace {

// Reads a package in one pass and hands out its sub images as memory files that can no longer
// change. UPDATE_PkgRead gives OnBlock to the scan; each block feeds the head, then the table
// through FeedTable, then the slots that Plan chose once the table was whole. Plan gives a slot
// either a memory file or a digest, depending on the budget. READ_CTX_S lives for that pass,
// UPDATE_PKG_S keeps the results. The calls must come in the order UPDATE_PkgRead,
// UPDATE_PkgVerify, UPDATE_PkgImage: the later two refuse without the flag set by the one before.
constexpr unsigned kSeals = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;

// What the read does with one slot.
struct SLOT_PLAN_S {
    // Byte range in the package, end exclusive. Both stay 0 for a slot the run does not want.
    uint64_t ullStart = 0;
    uint64_t ullEnd = 0;
    // Plan sets this or bHash, not both: a slot is either copied in the read or only digested.
    int iFd = -1;          // copy being filled
    bool bHash = false;    // digest being taken
    UPDATE_SIGN_HASH_S stHash;
    bool bBroken = false;  // the copy could not be filled
    uint64_t ullGot = 0;   // bytes of the slot that went past in the read
};

// State of one pass, shared by OnBlock, FeedTable and Plan. Either of bTableDone and bTableBad
// ends the work on the table: the first once its records are whole, the second when they cannot be
// used.
struct READ_CTX_S {
    UPDATE_PKG_S* pstPkg;
    UPDATE_PKG_PLAN_FN pfnPlan;
    void* pvPlanCtx;
    // Gathered through CopyRange, because a block border may fall inside the count.
    uint8_t aucCount[4] = {};
    bool bTableDone = false;
    bool bTableBad = false;
    // Being set also tells FeedTable that the count was checked already.
    UniqueMem<uint8_t> rawTable;  // the stored records, as they stream past
    uint64_t ullTableEnd = 0;
    uint64_t ullFileSize = 0;
    SLOT_PLAN_S astSlot[UPDATE_PKG_MAX_SLOTS];
    int iRelocFd = -1;
    bool bRelocBroken = false;
    UPDATE_SIGN_HASH_S stWhole; // of the whole file, when the handle asks for it
    // The last bytes of the file: the digest block and the signature record.
    uint8_t aucTail[UPDATE_DIGEST_MAX_SIZE + UPDATE_SIGN_MAX_RECORDS * UPDATE_SIGN_TRAILER_SIZE] = {};
    // Valid bytes at the start of aucTail; less than its size while the read is still short.
    size_t ulTail = 0;
};

// Copies the part of [ullPos, ullPos + ulLen) that falls into [ullFrom, ullFrom + ulSize) to pucDst.
void CopyRange(uint64_t ullPos, const uint8_t* p, size_t ulLen, uint64_t ullFrom, uint8_t* pucDst, uint64_t ulSize)
{
    // The overlap of both ranges. With a block of 4096 bytes at 4096 and a target of 200 bytes
    // from 4000, ullLo is 4096 and ullHi 4200: 104 bytes go to pucDst + 96. Ranges that do not
    // meet give ullLo >= ullHi and copy nothing.
    uint64_t ullLo = std::max(ullPos, ullFrom);
    uint64_t ullHi = std::min<uint64_t>(ullPos + ulLen, ullFrom + ulSize);
    if (ullLo < ullHi) {
        memcpy(pucDst + (ullLo - ullFrom), p + (ullLo - ullPos), static_cast<size_t>(ullHi - ullLo));
    }
}

int NewMemFile(const char* pszName)
{
    // Without MFD_ALLOW_SEALING the file would refuse the seals that Seal adds later.
    return memfd_create(pszName, MFD_CLOEXEC | MFD_ALLOW_SEALING);
}

int Seal(int iFd)
{
    // To be called after the last write: from then on the content and the size are fixed, and
    // F_SEAL_SEAL keeps the set of seals itself from being changed.
    return fcntl(iFd, F_ADD_SEALS, kSeals);
}

// Once the table is whole: decode it and decide the copies, the digests and the relocation.
void Plan(READ_CTX_S* pstCtx, uint64_t ullBlockPos)
{
    UPDATE_PKG_S* pstPkg = pstCtx->pstPkg;
    const uint32_t ulCount = pkgio::LoadLe32(pstCtx->aucCount);
    // ulCount is not 0 here and its records fit into the file; FeedTable checked both before it
    // took memory for them.
    UniqueMem<UPDATE_FILE_STRUCT_S> table(
        static_cast<UPDATE_FILE_STRUCT_S*>(calloc(ulCount, sizeof(UPDATE_FILE_STRUCT_S))));
    if (!table) {
        UPDATE_LOG("malloc pstFileStruct failed.");
        pstCtx->bTableBad = true;
        return;
    }
    for (uint32_t i = 0; i < ulCount; ++i) {
        UPDATE_DecodeFileStruct(pstCtx->rawTable.get() + static_cast<size_t>(i) * UPDATE_FILE_STRUCT_SIZE,
                                table.get() + i);
    }
    // The stored form has served once it is decoded, and is given back before the budget is asked
    // for below.
    pstCtx->rawTable = UniqueMem<uint8_t>();
    // From here the handle owns the table; its destructor frees it.
    pstPkg->pstTable = table.release();
    pstPkg->ulCount = ulCount;

    UPDATE_PKG_WANT_S stWant;
    // Without a plan function stWant stays empty: the table is kept, but no slot is copied or
    // digested.
    if (pstCtx->pfnPlan != nullptr) {
        pstCtx->pfnPlan(pstCtx->pvPlanCtx, pstPkg->pstTable, ulCount, &stWant);
    }
    // When the free memory cannot be told the budget is 0, and every wanted slot falls through to
    // the digest below.
    pstPkg->ullBudget = UPDATE_PkgCopyBudget();
    uint64_t ullSpent = 0;
    // The limit of 64 keeps the shift by i within 64 bits and the index inside astSlot. Records
    // beyond it stay in the table but get no copy.
    for (uint32_t i = 0; i < ulCount && i < UPDATE_PKG_MAX_SLOTS; ++i) {
        const UPDATE_FILE_STRUCT_S& stRec = pstPkg->pstTable[i];
        const bool bCopy = (stWant.ullSlots & (1ULL << i)) != 0;
        if ((!bCopy && (stWant.ullDigestSlots & (1ULL << i)) == 0) || stRec.FileLength == 0) {
            continue;
        }
        SLOT_PLAN_S& stSlot = pstCtx->astSlot[i];
        stSlot.ullStart = stRec.FileOffset;
        // Summed in 64 bits, so that a large offset plus a large length does not wrap.
        stSlot.ullEnd = static_cast<uint64_t>(stRec.FileOffset) + stRec.FileLength;
        // ullBlockPos is where the current block starts, and OnBlock still serves the slots from
        // that block after this call. With a block at 65536, a slot from 65540 is taken whole,
        // while one from 60000 has lost its first bytes.
        if (stSlot.ullStart < ullBlockPos) {
            // Its bytes went past before the table was whole: no private copy can be had.
            UPDATE_LOG("sub image %u lies before the end of the sub image table, it cannot be used.", i);
            continue;
        }
        // A slot that does not fit is passed over, and smaller ones after it can still fit. With a
        // budget of 100 MiB and slots of 60, 50 and 30 MiB, the first and third are copied (90
        // MiB) and the second is digested. A memory file that cannot be created also leads to the
        // digest.
        if (bCopy && ullSpent + stRec.FileLength <= pstPkg->ullBudget) {
            char szName[32];
            snprintf(szName, sizeof(szName), "sub-image-%u", i);
            stSlot.iFd = NewMemFile(szName);
            if (stSlot.iFd >= 0) {
                ullSpent += stRec.FileLength;
                continue;
            }
        }
        // Copied later, against the digest of the bytes that are verified now.
        stSlot.bHash = true;
        UPDATE_SignHashInit(&stSlot.stHash);
    }
    pstPkg->ullCopyBytes = ullSpent;
    if (stWant.pszRelocate != nullptr) {
        pstPkg->iRelocateWanted = 1;
        snprintf(pstPkg->szRelocated, sizeof(pstPkg->szRelocated), "%s", stWant.pszRelocate);
        // OnBlock starts writing the relocation with the current block, so the file is complete
        // only if the table ended in the first block. Otherwise the relocation is given up and
        // UPDATE_PkgRead reports it as not done.
        if (ullBlockPos == 0) {
            // Written from the blocks of this read: the copy is the bytes that are verified.
            pstCtx->iRelocFd = UPDATE_CreateWorkFile(stWant.pszRelocate, 0644);
            if (pstCtx->iRelocFd < 0) {
                pstCtx->bRelocBroken = true;
            } else {
                (void)fchmod(pstCtx->iRelocFd, 0644);
            }
        } else {
            pstCtx->bRelocBroken = true;
        }
    }
}

// The table's part of one block: the count, then the records; the plan once they are whole.
void FeedTable(READ_CTX_S* pstCtx, uint64_t ullPos, const uint8_t* p, size_t ulLen)
{
    if (pstCtx->bTableDone || pstCtx->bTableBad) {
        return;
    }
    CopyRange(ullPos, p, ulLen, UPDATE_PKG_COUNT_OFFSET, pstCtx->aucCount, sizeof(pstCtx->aucCount));
    // Until the read reaches the table's offset, the count may still be incomplete and must not be
    // used.
    if (ullPos + ulLen < UPDATE_PKG_TABLE_OFFSET) {
        return;
    }
    UPDATE_PKG_S* pstPkg = pstCtx->pstPkg;
    // Entered with the first block that reaches the table. Later blocks find rawTable set and only
    // add their part of the records.
    if (!pstCtx->rawTable) {
        const uint32_t ulCount = pkgio::LoadLe32(pstCtx->aucCount);
        if (ulCount == 0) {
            UPDATE_LOG("Read image file failed. BinFile:%s", pstPkg->szPath);
            pstCtx->bTableBad = true;
            return;
        }
        UPDATE_LOG("sub image count %lu", static_cast<unsigned long>(ulCount));
        // The product is taken in 64 bits. In 32 bits a huge count could wrap to a small table end
        // and pass the check against the file size.
        pstCtx->ullTableEnd = UPDATE_PKG_TABLE_OFFSET + static_cast<uint64_t>(ulCount) * UPDATE_FILE_STRUCT_SIZE;
        if (pstCtx->ullTableEnd > pstCtx->ullFileSize ||
            static_cast<uint64_t>(ulCount) > SIZE_MAX / UPDATE_FILE_STRUCT_SIZE) {
            UPDATE_LOG("sub image table of %lu records does not fit in the file (%lld bytes). BinFile:%s",
                       static_cast<unsigned long>(ulCount), static_cast<long long>(pstCtx->ullFileSize),
                       pstPkg->szPath);
            pstCtx->bTableBad = true;
            return;
        }
        pstCtx->rawTable = UniqueMem<uint8_t>(static_cast<uint8_t*>(calloc(ulCount, UPDATE_FILE_STRUCT_SIZE)));
        if (!pstCtx->rawTable) {
            UPDATE_LOG("malloc pstFileStruct failed.");
            pstCtx->bTableBad = true;
            return;
        }
    }
    CopyRange(ullPos, p, ulLen, UPDATE_PKG_TABLE_OFFSET, pstCtx->rawTable.get(),
              pstCtx->ullTableEnd - UPDATE_PKG_TABLE_OFFSET);
    // bTableDone is set before Plan runs, so the plan is made once even when Plan then fails and
    // sets bTableBad.
    if (ullPos + ulLen >= pstCtx->ullTableEnd) {
        pstCtx->bTableDone = true;
        Plan(pstCtx, ullPos);
    }
}

// Called by the scan for each block. The tail and the relocation rely on the blocks coming in file
// order without gaps.
int OnBlock(void* pvCtx, uint64_t ullPos, const uint8_t* p, size_t ulLen)
{
    auto* pstCtx = static_cast<READ_CTX_S*>(pvCtx);
    UPDATE_PKG_S* pstPkg = pstCtx->pstPkg;
    // A head spread over several blocks is put together piece by piece; ullHeadGot ends below
    // UPDATE_PKG_HEAD_SIZE when the file is shorter than that.
    if (ullPos < UPDATE_PKG_HEAD_SIZE) {
        CopyRange(ullPos, p, ulLen, 0, pstPkg->aucHead, UPDATE_PKG_HEAD_SIZE);
        pstPkg->ullHeadGot = std::min<uint64_t>(ullPos + ulLen, UPDATE_PKG_HEAD_SIZE);
    }
    // Must come before the slot loop and the relocation: Plan may run in here and open files that
    // need bytes of this same block.
    FeedTable(pstCtx, ullPos, p, ulLen);
    if (pstPkg->iWantWhole == 1) {
        UPDATE_SignHashUpdate(&pstCtx->stWhole, p, ulLen);
    }
    const uint64_t ullEnd = ullPos + ulLen;
    for (SLOT_PLAN_S& stSlot : pstCtx->astSlot) {
        if ((stSlot.iFd < 0 && !stSlot.bHash) || stSlot.bBroken) {
            continue;
        }
        // The slot's share of this block. For a slot 5000..9000 and a block 4096..8192 these are
        // 5000 and 8192: 3192 bytes from p + 904, and the next block brings the other 808.
        uint64_t ullLo = std::max(ullPos, stSlot.ullStart);
        uint64_t ullHi = std::min(ullEnd, stSlot.ullEnd);
        if (ullLo >= ullHi) {
            continue;
        }
        const uint8_t* pucFrom = p + (ullLo - ullPos);
        const size_t ulTake = static_cast<size_t>(ullHi - ullLo);
        // Counted before the write, as it measures what the file held and not what the copy took.
        stSlot.ullGot += ulTake;
        if (stSlot.bHash) {
            UPDATE_SignHashUpdate(&stSlot.stHash, pucFrom, ulTake);
        } else if (pkgio::WriteFull(stSlot.iFd, pucFrom, ulTake) != 0) {
            stSlot.bBroken = true;
        }
    }
    uint8_t* pucTail = pstCtx->aucTail;
    const size_t ulTailCap = sizeof(pstCtx->aucTail);
    // A block at least as long as the buffer replaces the tail; a shorter one pushes out just as
    // many old bytes as it needs.
    if (ulLen >= ulTailCap) {
        memcpy(pucTail, p + ulLen - ulTailCap, ulTailCap);
        pstCtx->ulTail = ulTailCap;
    } else {
        // With a capacity of 100, a full tail and a block of 30, the last 70 old bytes move to the
        // front and the 30 new ones follow. With only 40 held, all 40 stay and the tail grows to
        // 70. memmove is needed because source and target can overlap.
        const size_t ulKeep = std::min(pstCtx->ulTail, ulTailCap - ulLen);
        memmove(pucTail, pucTail + pstCtx->ulTail - ulKeep, ulKeep);
        memcpy(pucTail + ulKeep, p, ulLen);
        pstCtx->ulTail = ulKeep + ulLen;
    }
    // The first failed write ends the relocation, since a later block would then land at the wrong
    // place in the file.
    if (pstCtx->iRelocFd >= 0 && !pstCtx->bRelocBroken && pkgio::WriteFull(pstCtx->iRelocFd, p, ulLen) != 0) {
        UPDATE_LOG("update relocate %s -> %s failed: %s", pstPkg->szPath, pstPkg->szRelocated, strerror(errno));
        pstCtx->bRelocBroken = true;
    }
    // A lost copy or relocation is kept in the flags and does not end the scan, which still has
    // the package to verify.
    return 0;
}

} // namespace

UPDATE_PKG_S::UPDATE_PKG_S()
{
    // 0 is a valid descriptor, so an empty slot has to be marked with -1 before anything looks at
    // it.
    std::fill(std::begin(aiCopy), std::end(aiCopy), -1);
}

UPDATE_PKG_S::~UPDATE_PKG_S()
{
    // The loop variable hides the member iFd; after the loop the name means the package's
    // descriptor again.
    for (int& iFd : aiCopy) {
        if (iFd >= 0) {
            close(iFd);
            iFd = -1;
        }
    }
    if (iFd >= 0) {
        close(iFd);
    }
    free(pstTable);
}

namespace {

// The memory the kernel can give without swapping ("MemAvailable"), 0 when it cannot be told.
uint64_t MemAvailable()
{
    UniqueFd fd(open(DevicePath("/proc/meminfo").c_str(), O_RDONLY | O_CLOEXEC));
    char szText[4096] = {};
    // One byte is left out of the read so that the text stays terminated for strstr. ReadFull goes
    // on after short reads until the buffer is full or the file ends.
    if (!fd || pkgio::ReadFull(fd.get(), szText, sizeof(szText) - 1) <= 0) {
        return 0;
    }
    const char* pszAvail = strstr(szText, "MemAvailable:");
    if (pszAvail == nullptr) {
        return 0;
    }
    unsigned long long ullKiB = strtoull(pszAvail + strlen("MemAvailable:"), nullptr, 10);
    // The kernel gives the figure in KiB: 51200 becomes 52428800 bytes.
    return ullKiB * 1024ULL;
}

} // namespace

uint64_t UPDATE_PkgCopyBudget()
{
    return MemAvailable() / 2;
}

int UPDATE_PkgFdPath(int iFd, char* pszOut, size_t ulSize)
{
    // The number of this process is written out instead of "self", which in a child would lead to
    // the child's own descriptors.
    int iLen = snprintf(pszOut, ulSize, "/proc/%ld/fd/%d", static_cast<long>(getpid()), iFd);
    // snprintf returns the length the whole path needs, so a length equal to ulSize already means
    // that the end was cut off.
    return iLen > 0 && static_cast<size_t>(iLen) < ulSize ? 0 : -1;
}

int UPDATE_PkgSealedCopy(const char* pszName, int iSrcFd, uint64_t ullOffset, uint64_t ullLen,
                         const uint8_t* pucDigest)
{
    // Both are released on every early return, so a failed copy leaves no descriptor or buffer
    // behind.
    UniqueFd out(NewMemFile(pszName));
    UniqueMem<uint8_t> buf(static_cast<uint8_t*>(malloc(UPDATE_PKG_BLOCK_SIZE)));
    if (!out || !buf) {
        return -1;
    }
    UPDATE_SIGN_HASH_S stHash;
    UPDATE_SignHashInit(&stHash);
    for (uint64_t ullDone = 0; ullDone < ullLen;) {
        const size_t ulStep = static_cast<size_t>(std::min<uint64_t>(UPDATE_PKG_BLOCK_SIZE, ullLen - ullDone));
        // Read by position, which leaves the file position of iSrcFd alone. A short read means the
        // source ended too early and fails the copy.
        ssize_t lGot = pkgio::ReadFull(iSrcFd, buf.get(), ulStep, static_cast<off_t>(ullOffset + ullDone));
        if (lGot != static_cast<ssize_t>(ulStep) || pkgio::WriteFull(out.get(), buf.get(), ulStep) != 0) {
            return -1;
        }
        // Taken from the same buffer that was written, so the digest speaks for the copy and not
        // for a second look at the source.
        UPDATE_SignHashUpdate(&stHash, buf.get(), ulStep);
        ullDone += ulStep;
    }
    uint8_t aucGot[UPDATE_SIGN_DIGEST_SIZE];
    UPDATE_SignHashFinal(&stHash, aucGot);
    if (pucDigest != nullptr && memcmp(aucGot, pucDigest, sizeof(aucGot)) != 0) {
        // Lets the caller's message tell changed bytes from a failed read or write.
        errno = EBADMSG;
        return -1;
    }
    if (Seal(out.get()) != 0) {
        return -1;
    }
    // The caller owns the descriptor now. Its file position is at the end of the data, so reading
    // through it needs a seek or reads by position.
    return out.release();
}

int UPDATE_PkgRead(UPDATE_PKG_S* pstPkg, const char* pszPath, UPDATE_PKG_PLAN_FN pfnPlan, void* pvCtx)
{
    // Call this once per handle: the descriptor and the table are stored without releasing earlier
    // ones.
    snprintf(pstPkg->szPath, sizeof(pstPkg->szPath), "%s", pszPath != nullptr ? pszPath : "");
    pstPkg->iFd = pszPath != nullptr ? UPDATE_OpenReadFile(pszPath) : -1;
    if (pstPkg->iFd < 0) {
        UPDATE_LOG("Get patifition failed. BinFile:%s", pstPkg->szPath);
        return -1;
    }
    struct stat stSt {};
    // Only a regular file has an st_size that the table check can rely on.
    if (fstat(pstPkg->iFd, &stSt) != 0 || !S_ISREG(stSt.st_mode)) {
        UPDATE_LOG("Get patifition failed. BinFile:%s", pstPkg->szPath);
        return -1;
    }
    auto pstCtx = std::make_unique<READ_CTX_S>();
    // The table check needs the size before the read reaches the count.
    pstCtx->ullFileSize = static_cast<uint64_t>(stSt.st_size);
    pstCtx->pstPkg = pstPkg;
    pstCtx->pfnPlan = pfnPlan;
    pstCtx->pvPlanCtx = pvCtx;
    pstPkg->iWholeTaken = 0;
    if (pstPkg->iWantWhole == 1) {
        UPDATE_SignHashInit(&pstCtx->stWhole);
    }
    int iRet = UPDATE_ScanPackageWith(pstPkg->iFd, UPDATE_SignRequired() ? 1 : 0, &pstPkg->stScan, OnBlock,
                                      pstCtx.get());
    if (pstCtx->iRelocFd >= 0) {
        // Some write errors are reported only at close, so a failure here also spoils the
        // relocated file.
        if (close(pstCtx->iRelocFd) != 0) {
            pstCtx->bRelocBroken = true;
        }
        pstCtx->iRelocFd = -1;
    }
    if (pstPkg->iRelocateWanted == 1) {
        // The file counts only if the whole read succeeded and every block was written; otherwise
        // the partial file is cleared away.
        pstPkg->iRelocated = (iRet == 0 && !pstCtx->bRelocBroken) ? 1 : 0;
        if (pstPkg->iRelocated == 0) {
            (void)UPDATE_ClearWorkPath(pstPkg->szRelocated);
        }
    }
    // Neither flag set means that the file ended before the table was whole. A bad table has
    // already logged its own message.
    if (!pstCtx->bTableDone && !pstCtx->bTableBad) {
        UPDATE_LOG("Read image file failed. BinFile:%s", pstPkg->szPath);
    }
    // An unusable table does not fail the read. Lookups then work on a null table with a count of
    // 0.
    if (!pstCtx->bTableDone || pstCtx->bTableBad) {
        free(pstPkg->pstTable);
        pstPkg->pstTable = nullptr;
        pstPkg->ulCount = 0;
    }
    for (uint32_t i = 0; i < UPDATE_PKG_MAX_SLOTS; ++i) {
        SLOT_PLAN_S& stSlot = pstCtx->astSlot[i];
        if (iRet == 0 && (stSlot.bHash || stSlot.iFd >= 0) && stSlot.ullGot != stSlot.ullEnd - stSlot.ullStart) {
            // A record that reaches past the end of the file: what the read saw of it is not the
            // sub image it describes, and nothing is written or run from it.
            UPDATE_LOG("sub image %u (bytes %llu..%llu) reaches past the end of the package (%llu bytes), it cannot "
                       "be used.",
                       i, static_cast<unsigned long long>(stSlot.ullStart),
                       static_cast<unsigned long long>(stSlot.ullEnd),
                       static_cast<unsigned long long>(pstPkg->stScan.ullSize));
            stSlot.bHash = false;
            stSlot.bBroken = true;
        }
        if (stSlot.bHash) {
            // The digest is finished in either case, but its bit is set only after a complete
            // read, and UPDATE_PkgImage goes by the bit.
            UPDATE_SignHashFinal(&stSlot.stHash, pstPkg->aaucDigest[i]);
            if (iRet == 0) {
                pstPkg->ullDigested |= 1ULL << i;
            }
        }
        if (stSlot.iFd < 0) {
            continue;
        }
        // Sealed first and handed over second, so aiCopy holds no file that can still be written.
        if (iRet == 0 && !stSlot.bBroken && Seal(stSlot.iFd) == 0) {
            pstPkg->aiCopy[i] = stSlot.iFd;
        } else {
            UPDATE_LOG("sub image %u: no private copy (%s).", i, strerror(errno));
            close(stSlot.iFd);
        }
        stSlot.iFd = -1;
    }
    // Only now, after the loop has handed over or closed each memory file, can a failed read
    // return without leaking them.
    if (iRet != 0) {
        return -1;
    }
    if (pstPkg->ullCopyBytes != 0 || pstPkg->ullDigested != 0) {
        UPDATE_LOG("private copies: %llu bytes made in the read (room for %llu bytes), %u sub images only digested "
                   "(copied when used).",
                   static_cast<unsigned long long>(pstPkg->ullCopyBytes),
                   static_cast<unsigned long long>(pstPkg->ullBudget),
                   static_cast<unsigned>(__builtin_popcountll(pstPkg->ullDigested)));
    }
    if (pstPkg->iWantWhole == 1) {
        UPDATE_SignHashFinal(&pstCtx->stWhole, pstPkg->aucWhole);
        pstPkg->iWholeTaken = 1;
    }
    // The length of the signature records at the end of the file. With 200 bytes of records and a
    // tail of 1000, the digest block is searched for so that it ends at byte 800 of the tail.
    const uint64_t ullRecords = pstPkg->stScan.ullSize - pstPkg->stScan.ullSignedSize;
    if (pstPkg->stScan.ulSigCount != 0 && pstCtx->ulTail >= ullRecords) {
        // Walking back over the stacked signature records: the digest block ends where the
        // first of them starts, so every record signs it.
        long lBlock = UPDATE_DigestParseEnding(pstCtx->aucTail, pstCtx->ulTail - static_cast<size_t>(ullRecords),
                                               &pstPkg->stDigests);
        pstPkg->iDigests = lBlock > 0 ? 1 : (lBlock < 0 ? -1 : 0);
    }
    // Set last, since UPDATE_PkgVerify takes it as the sign that the results are complete.
    pstPkg->iRead = 1;
    return 0;
}

int UPDATE_PkgVerify(UPDATE_PKG_S* pstPkg, uint32_t ulCrcNum)
{
    // Withdrawn first, so that a check that fails now does not leave an earlier acceptance
    // standing.
    pstPkg->iVerified = 0;
    if (pstPkg->iRead != 1) {
        UPDATE_RECORD("Count crc failed!");
        return -1;
    }
    UPDATE_RECORD("Read head crc: %u, count file crc: %u.", ulCrcNum, pstPkg->stScan.ulCrc);
    const bool bCrc = ulCrcNum == pstPkg->stScan.ulCrc;
    bool bGood = bCrc;
    if (UPDATE_SignRequired()) {
        UPDATE_SCANNED_CHECK_FN pfnCheck = UPDATE_ScannedChecker();
        UPDATE_EventPhaseBegin("signature");
        // The check stands before bGood, so it also runs after a wrong checksum, but it cannot
        // turn that result good. A missing checker refuses the package.
        bGood = (pfnCheck != nullptr && pfnCheck(&pstPkg->stScan) == 0) && bGood;
        // The signed digest block, when there is one, must describe the table that was read.
        if (bGood && pstPkg->iDigests == -1) {
            UPDATE_LOG("package signature refused: its digest block cannot be read.");
            bGood = false;
        }
        for (uint32_t i = 0; bGood && pstPkg->iDigests == 1 && i < pstPkg->stDigests.ulCount; ++i) {
            const UPDATE_DIGEST_ENTRY_S& stEntry = pstPkg->stDigests.astEntry[i];
            const UPDATE_FILE_STRUCT_S* pstRec = UPDATE_PkgSlot(pstPkg, stEntry.ulSlot);
            // Slot and length are compared here. The signed digest of a slot that is copied later
            // is compared in UPDATE_PkgImage.
            if (pstRec == nullptr || pstRec->FileLength != stEntry.ulLength) {
                UPDATE_LOG("package signature refused: its digest block does not match sub image %u.", stEntry.ulSlot);
                bGood = false;
            }
        }
        if (bGood && pstPkg->iDigests == 1) {
            UPDATE_RECORD("signed digests of %u sub images.", pstPkg->stDigests.ulCount);
        }
        UPDATE_EventPhaseEnd(bGood);
    }
    // A checksum that does not match is the checksum's failure, signed or not.
    pstPkg->bSignatureRefused = !bGood && bCrc;
    pstPkg->iVerified = bGood ? 1 : 0;
    return bGood ? 0 : -1;
}

const UPDATE_FILE_STRUCT_S* UPDATE_PkgSlot(const UPDATE_PKG_S* pstPkg, uint32_t ulSlot)
{
    return UPDATE_GetFileStruct(pstPkg->pstTable, pstPkg->ulCount, ulSlot);
}

int UPDATE_PkgImage(UPDATE_PKG_S* pstPkg, uint32_t ulSlot)
{
    const UPDATE_FILE_STRUCT_S* pstRec = UPDATE_PkgSlot(pstPkg, ulSlot);
    // The limit on ulSlot is needed besides the lookup, as the table may hold more records than
    // aiCopy has places.
    if (pstPkg->iVerified != 1 || pstRec == nullptr || ulSlot >= UPDATE_PKG_MAX_SLOTS) {
        UPDATE_LOG("sub image %u was not verified, it is not used.", ulSlot);
        return -1;
    }
    // Made in the read or by an earlier call; the handle keeps it, so the caller must not close
    // it.
    if (pstPkg->aiCopy[ulSlot] >= 0) {
        return pstPkg->aiCopy[ulSlot];
    }
    // Neither copy nor digest: the slot was not wanted, was empty, lay outside what the read could
    // take, or its copy failed.
    if ((pstPkg->ullDigested & (1ULL << ulSlot)) == 0) {
        UPDATE_LOG("sub image %u has no private copy, it is not used.", ulSlot);
        return -1;
    }
    // With a signed digest block, the digest taken in the read must be the signed one too.
    const UPDATE_DIGEST_ENTRY_S* pstSigned =
        pstPkg->iDigests == 1 ? UPDATE_DigestFind(&pstPkg->stDigests, ulSlot) : nullptr;
    if (pstSigned != nullptr && memcmp(pstSigned->aucDigest, pstPkg->aaucDigest[ulSlot], 32) != 0) {
        UPDATE_LOG("sub image %u differs from its signed digest, it is not used.", ulSlot);
        return -1;
    }
    // A copy made now stands alone (each earlier one is given back after its write), but it
    // must still leave a quarter of the free memory to the device: past that the kernel would
    // take the pages from running processes. Refused here, before anything is erased.
    const uint64_t ullFree = MemAvailable();
    // Divided before multiplying, so the product cannot overflow. With 100 MiB free, up to 75 MiB
    // are allowed. An unknown figure (0) skips this check, while in Plan it rules out copies.
    if (ullFree != 0 && pstRec->FileLength > ullFree / 4 * 3) {
        UPDATE_LOG("sub image %u (%u bytes) does not fit in the free memory (%llu bytes) beside the device, it is not "
                   "used.",
                   ulSlot, static_cast<unsigned>(pstRec->FileLength), static_cast<unsigned long long>(ullFree));
        errno = ENOMEM;
        return -1;
    }
    char szName[32];
    snprintf(szName, sizeof(szName), "sub-image-%u", ulSlot);
    // Read from the descriptor that was opened for the verifying read, so a file put under the
    // same path since then is not picked up.
    int iFd = UPDATE_PkgSealedCopy(szName, pstPkg->iFd, pstRec->FileOffset, pstRec->FileLength,
                                   pstPkg->aaucDigest[ulSlot]);
    if (iFd < 0) {
        UPDATE_LOG("sub image %u differs from what was verified or cannot be copied (%s), it is not used.", ulSlot,
                   strerror(errno));
        return -1;
    }
    pstPkg->aiCopy[ulSlot] = iFd;
    return iFd;
}

void UPDATE_PkgDropImage(UPDATE_PKG_S* pstPkg, uint32_t ulSlot)
{
    // Only a copy that can be made again (against its digest) is given back.
    if (ulSlot < UPDATE_PKG_MAX_SLOTS && pstPkg->aiCopy[ulSlot] >= 0 && (pstPkg->ullDigested & (1ULL << ulSlot)) != 0) {
        close(pstPkg->aiCopy[ulSlot]);
        // Marks the slot as empty, so that UPDATE_PkgImage makes a new copy and the destructor
        // does not close a number that may be in use again.
        pstPkg->aiCopy[ulSlot] = -1;
    }
}
