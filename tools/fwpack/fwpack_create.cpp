// fwpack create: a package from its description (command line or manifest).
// The same description gives the same bytes: the data follows in slot order, and nothing of
// the time or of the file system (dates, directory order, owners) goes into the package.
#include "fwpack_create.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fwpack_io.h"
#include "fwpack_kinds.h"
#include "update_check.h"
#include "update_package.h"

namespace {

// Where a fault of one input is reported: a manifest line, or on the command line the file
// itself for faults of the file and the option for the rest.
const std::string& InputWhere(const FWPACK_INPUT_S& stIn, bool bFileFault)
{
    // Only a fault of the file itself on the command line names the file. A wrong slot or kind
    // there names the option, and a manifest input names its line in both cases.
    return bFileFault && !stIn.bFromManifest ? stIn.strFile : stIn.strWhere;
}

// Gives "slot 3", or "slot 3 (NAME)" with the kind's tool name when a kind is known.
std::string SlotLabel(uint32_t ulSlot, const FWPACK_KIND_S* pstKind)
{
    std::string str = "slot " + std::to_string(ulSlot);
    if (pstKind != nullptr) {
        str += std::string(" (") + pstKind->pszTool + ")";
    }
    return str;
}

// A manifest line when there is one, else the fallback.
const std::string& WhereOr(const std::string& strWhere, const std::string& strFallback)
{
    return strWhere.empty() ? strFallback : strWhere;
}

// The list of places is empty on the command line, hence the index test. The result may refer to
// strFallback itself, so the caller must pass a string that outlives the use.
const std::string& BoardWhere(const FWPACK_SPEC_S& stSpec, size_t ulIndex, const std::string& strFallback)
{
    return ulIndex < stSpec.vecBoardWhere.size() ? WhereOr(stSpec.vecBoardWhere[ulIndex], strFallback) : strFallback;
}

} // namespace

// Works in three stages: check the description and lay out the slots, open and measure the inputs,
// then write. The body is written before the head, because the head's text carries the checksum of
// the body. Nothing is created until the first two stages have passed.
int FWPACK_BuildPackage(const FWPACK_SPEC_S& stSpec)
{
    const std::string& strOut = stSpec.strOut;
    const std::string& strDesc = stSpec.strManifest.empty() ? strOut : stSpec.strManifest;
    if (!stSpec.bHaveInner || !stSpec.bHavePub) {
        return FWPACK_Fail(strDesc, "a package needs its inner and its published version (inner, pub)");
    }
    if (stSpec.vecBoards.empty()) {
        return FWPACK_Fail(strDesc, "a package needs at least one board type");
    }
    if (stSpec.bNoCrc && stSpec.bHaveCrcText) {
        return FWPACK_Fail(strDesc, "--crc and --no-crc exclude each other");
    }
    // The head is these fields joined by '$', so one inside a field would shift the fields after
    // it when the head is split again.
    for (const std::string* pstr : {&stSpec.strInner, &stSpec.strField2, &stSpec.strPub, &stSpec.strCrcText}) {
        if (pstr->find('$') != std::string::npos) {
            return FWPACK_Fail(strDesc, "head field \"%s\" contains the separator '$'", pstr->c_str());
        }
    }
    if (stSpec.vecBoards.size() > static_cast<size_t>(UPDATE_COMPAT_MAX_ENTRIES)) {
        // The index UPDATE_COMPAT_MAX_ENTRIES is that of the first board type too many, so a
        // manifest message points at its line.
        return FWPACK_Fail(BoardWhere(stSpec, UPDATE_COMPAT_MAX_ENTRIES, strDesc),
                           "%zu board types: the device examines only the first %d", stSpec.vecBoards.size(),
                           UPDATE_COMPAT_MAX_ENTRIES);
    }
    std::string strList;
    for (size_t i = 0; i < stSpec.vecBoards.size(); ++i) {
        const std::string& strBoard = stSpec.vecBoards[i];
        if (strBoard.empty() || strBoard.find('$') != std::string::npos) {
            return FWPACK_Fail(BoardWhere(stSpec, i, strDesc), "board type \"%s\" is empty or contains '$'",
                               strBoard.c_str());
        }
        strList += strList.empty() ? "" : "$";
        strList += strBoard;
        // The test is >= to leave a byte for the NUL that ends the list. Testing after each
        // addition lets the message name the board type that made the list too long.
        if (strList.size() >= UPDATE_PKG_COMPAT_SIZE) {
            return FWPACK_Fail(BoardWhere(stSpec, i, strDesc), "compatibility list of %zu characters exceeds %u",
                               strList.size(), UPDATE_PKG_COMPAT_SIZE - 1);
        }
    }
    FWPACK_PROFILE_S stProfile{};
    if (FWPACK_FindProfile(stSpec.ulProfile, &stProfile) != 0) {
        return FWPACK_Fail(strDesc, "no board profile %u (the tool has 0 to 9)", stSpec.ulProfile);
    }

    // Every input gets its slot; a slot is fed once.
    std::vector<uint32_t> vecSlot(stSpec.vecInputs.size());
    uint32_t ulCount = 0;
    for (size_t i = 0; i < stSpec.vecInputs.size(); ++i) {
        const FWPACK_INPUT_S& stIn = stSpec.vecInputs[i];
        // The given number stands for an input by slot. For an input by kind it is overwritten by
        // FWPACK_KindSlot, which fails with a reason when the profile cannot place the kind.
        vecSlot[i] = stIn.ulSlot;
        char szReason[160];
        if (stIn.pstKind != nullptr &&
            FWPACK_KindSlot(stProfile, *stIn.pstKind, &vecSlot[i], szReason, sizeof(szReason)) != 0) {
            return FWPACK_Fail(InputWhere(stIn, false), "%s", szReason);
        }
        // Compares the resolved slots, not the options, so a kind that lands in slot 2 also
        // collides with an earlier "--slot 2=FILE".
        for (size_t j = 0; j < i; ++j) {
            if (vecSlot[j] != vecSlot[i]) {
                continue;
            }
            const FWPACK_INPUT_S& stFirst = stSpec.vecInputs[j];
            if (stIn.pstKind != nullptr && stIn.pstKind == stFirst.pstKind) {
                return FWPACK_Fail(InputWhere(stIn, false), "kind %s given twice (first: %s)", stIn.pstKind->pszTool,
                                   stFirst.strWhere.c_str());
            }
            // The label takes the kind from this input, else from the first one, else from the
            // profile, so that even two inputs given by number can be reported with a kind.
            const FWPACK_KIND_S* pstKind = stIn.pstKind != nullptr ? stIn.pstKind : stFirst.pstKind;
            return FWPACK_Fail(InputWhere(stIn, false), "%s given twice (first: %s)",
                               SlotLabel(vecSlot[i], pstKind != nullptr ? pstKind : FWPACK_KindOfSlot(stProfile, vecSlot[i])).c_str(),
                               stFirst.strWhere.c_str());
        }
        // The table must reach the highest slot in use: inputs in slots 0 and 4 need a count of 5,
        // and slots 1 to 3 stay empty.
        ulCount = vecSlot[i] + 1 > ulCount ? vecSlot[i] + 1 : ulCount;
    }
    // A flash offset makes room for its slot even when no input feeds it; the index into vecTable
    // further down relies on this.
    for (const FWPACK_FLASH_OFFSET_S& stFlash : stSpec.vecFlash) {
        ulCount = stFlash.ulSlot + 1 > ulCount ? stFlash.ulSlot + 1 : ulCount;
    }
    if (stSpec.bHaveCount) {
        // A given count may add empty slots at the end but may not cut used ones off. The
        // subtraction in the message cannot wrap, since ulCount is at least 1 when this test
        // holds.
        if (stSpec.ulCount < ulCount) {
            return FWPACK_Fail(WhereOr(stSpec.strCountWhere, strDesc), "slot %u out of range (a count of %u)", ulCount - 1,
                               stSpec.ulCount);
        }
        ulCount = stSpec.ulCount;
    }

    std::vector<UPDATE_FILE_STRUCT_S> vecTable(ulCount);
    // Maps a slot back to its input, with -1 for a slot without one. Both passes below go through
    // it in slot order, whatever the order of the options.
    std::vector<int> vecInput(ulCount, -1);
    for (size_t i = 0; i < stSpec.vecInputs.size(); ++i) {
        vecInput[vecSlot[i]] = static_cast<int>(i);
        std::string strName = FWPACK_BaseName(stSpec.vecInputs[i].strFile);
        // Only the base name goes into the package. A longer one is cut to UPDATE_FILE_NAME_SIZE -
        // 1 characters and still ends in a NUL.
        snprintf(vecTable[vecSlot[i]].FileName, UPDATE_FILE_NAME_SIZE, "%s", strName.c_str());
    }
    for (const FWPACK_FLASH_OFFSET_S& stFlash : stSpec.vecFlash) {
        vecTable[stFlash.ulSlot].FlashOffset = stFlash.ulOffset;
    }

    // The body starts at 4096, or after the table when the table reaches past it.
    uint64_t ullHeadEnd = UPDATE_PKG_TABLE_OFFSET + static_cast<uint64_t>(ulCount) * UPDATE_FILE_STRUCT_SIZE;
    uint64_t ullDataStart = ullHeadEnd > UPDATE_PKG_HEAD_SIZE ? ullHeadEnd : UPDATE_PKG_HEAD_SIZE;

    // Open and measure every input first, so that a fault of any fails before output exists.
    std::vector<UniqueFd> vecFds(ulCount);
    // The next free position in the package. Data follows without gaps: from 4096, files of 100, 0
    // and 50 bytes get the offsets 4096, 4196 and 4196, and the package ends at 4246.
    uint64_t ullPos = ullDataStart;
    for (uint32_t ulSlot = 0; ulSlot < ulCount; ++ulSlot) {
        // An empty slot keeps length and offset 0, as the table was created zeroed.
        if (vecInput[ulSlot] < 0) {
            continue;
        }
        const FWPACK_INPUT_S& stIn = stSpec.vecInputs[static_cast<size_t>(vecInput[ulSlot])];
        const std::string& strWhere = InputWhere(stIn, true);
        std::string strWhat = stIn.bFromManifest ? " " + stIn.strFile : "";
        std::string strLabel = SlotLabel(ulSlot, stIn.pstKind);
        // Not blocked by a FIFO or a device: only a regular file is taken.
        vecFds[ulSlot].reset(open(stIn.strFile.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        struct stat stSt {};
        // When open fails the test stops there, so errno is still the one that open set.
        if (!vecFds[ulSlot] || fstat(vecFds[ulSlot].get(), &stSt) != 0) {
            return FWPACK_Fail(strWhere, "cannot open sub-image%s for %s: %s", strWhat.c_str(), strLabel.c_str(),
                               strerror(errno));
        }
        if (!S_ISREG(stSt.st_mode)) {
            return FWPACK_Fail(strWhere, "sub-image%s for %s is not a regular file", strWhat.c_str(), strLabel.c_str());
        }
        uint64_t ullSize = static_cast<uint64_t>(stSt.st_size);
        // Both values are tested before they are narrowed to the 32-bit fields of the table below.
        if (ullSize > UINT32_MAX || ullPos > UINT32_MAX) {
            return FWPACK_Fail(strWhere, "sub-image%s for %s does not fit the 32-bit package fields", strWhat.c_str(),
                               strLabel.c_str());
        }
        // Only an input given by kind is held against a partition. One given by slot number, or a
        // kind for which no partition comes back, is packed without this size check.
        const FLASH_PART_S* pstPart = stIn.pstKind != nullptr ? FWPACK_KindPartition(stProfile, *stIn.pstKind) : nullptr;
        if (pstPart != nullptr && ullSize > pstPart->ulSize) {
            return FWPACK_Fail(strWhere, "sub-image%s for %s has %llu bytes, more than its partition \"%.16s\" of "
                               "profile %u (%u bytes)", strWhat.c_str(), strLabel.c_str(),
                               static_cast<unsigned long long>(ullSize), pstPart->szName, stProfile.ulId,
                               pstPart->ulSize);
        }
        vecTable[ulSlot].FileLength = static_cast<uint32_t>(ullSize);
        vecTable[ulSlot].FileOffset = static_cast<uint32_t>(ullPos);
        ullPos += ullSize;
    }

    // Zeroed, so the texts end in a NUL and unset fields read as 0. It spans the head and any part
    // of the table past it, and is at least UPDATE_PKG_HEAD_SIZE long, which the subtractions
    // below need.
    std::vector<uint8_t> vecHead(ullDataStart, 0);
    memcpy(vecHead.data() + UPDATE_PKG_COMPAT_OFFSET, strList.data(), strList.size());
    // The count is stored lowest byte first, whatever the host's byte order: 260 becomes 04 01 00
    // 00.
    for (int i = 0; i < 4; ++i) {
        vecHead[UPDATE_PKG_COUNT_OFFSET + i] = static_cast<uint8_t>(ulCount >> (8 * i));
    }
    for (uint32_t i = 0; i < ulCount; ++i) {
        UPDATE_EncodeFileStruct(&vecTable[i], vecHead.data() + UPDATE_PKG_TABLE_OFFSET + i * UPDATE_FILE_STRUCT_SIZE);
    }

    // Every return from here on that skips Commit abandons the output, so a fault halfway must
    // return and never fall through to the end.
    FwpackOutput out;
    if (int iRet = out.Open(strOut); iRet != 0) {
        return iRet;
    }
    // Writes the part of the table that reaches past the head, which is no bytes at all when the
    // table fits. The head itself waits for the checksum.
    if (FWPACK_WriteAt(out.fd(), vecHead.data() + UPDATE_PKG_HEAD_SIZE, vecHead.size() - UPDATE_PKG_HEAD_SIZE,
                       UPDATE_PKG_HEAD_SIZE) != 0) {
        return FWPACK_Fail(strOut, "cannot write: %s", strerror(errno));
    }
    // The checksum starts behind the head, so it covers the table's overflow too. Each call
    // continues from the last result, so the blocks must be fed in the order in which they lie in
    // the file.
    uint32_t ulCrc =
        UPDATE_PkgCrc32(vecHead.data() + UPDATE_PKG_HEAD_SIZE, vecHead.size() - UPDATE_PKG_HEAD_SIZE, 0xFFFFFFFFU);
    std::vector<uint8_t> vecBuf(UPDATE_PKG_BLOCK_SIZE);
    for (uint32_t ulSlot = 0; ulSlot < ulCount; ++ulSlot) {
        if (vecInput[ulSlot] < 0) {
            continue;
        }
        const FWPACK_INPUT_S& stIn = stSpec.vecInputs[static_cast<size_t>(vecInput[ulSlot])];
        // The measured length rules, not the current one: bytes added to the input since then are
        // left out, and a shorter file ends in the error below.
        uint64_t ullLeft = vecTable[ulSlot].FileLength;
        off_t lIn = 0;
        off_t lOutPos = static_cast<off_t>(vecTable[ulSlot].FileOffset);
        while (ullLeft > 0) {
            size_t ulStep = ullLeft < vecBuf.size() ? static_cast<size_t>(ullLeft) : vecBuf.size();
            // A read may return less than asked for, so the write, the checksum and both positions
            // go by lGot and not by ulStep.
            ssize_t lGot = FWPACK_ReadAt(vecFds[ulSlot].get(), vecBuf.data(), ulStep, lIn);
            if (lGot <= 0) {
                // The input failed or shrank while being packed.
                return FWPACK_Fail(InputWhere(stIn, true), "cannot read %s: %s", stIn.strFile.c_str(),
                                   lGot < 0 ? strerror(errno) : "file shrank");
            }
            if (FWPACK_WriteAt(out.fd(), vecBuf.data(), static_cast<size_t>(lGot), lOutPos) != 0) {
                return FWPACK_Fail(strOut, "cannot write: %s", strerror(errno));
            }
            ulCrc = UPDATE_PkgCrc32(vecBuf.data(), static_cast<size_t>(lGot), ulCrc);
            lIn += lGot;
            lOutPos += lGot;
            ullLeft -= static_cast<uint64_t>(lGot);
        }
    }
    // Sets the length to the end of the data. With no input data and a table that fits the head,
    // nothing has been written up to here, and the file still gets its full size.
    if (ftruncate(out.fd(), static_cast<off_t>(ullPos)) != 0) {
        return FWPACK_Fail(strOut, "cannot write: %s", strerror(errno));
    }

    // Gives "inner$field2$pub", then "$" and the checksum in decimal, as in "1.0$x$2.0$1234".
    // Without a checksum the last '$' is left out too, so the head has three fields and not an
    // empty fourth. A text given with --crc goes in unchanged, even if it differs from the
    // computed sum.
    std::string strHead = stSpec.strInner + "$" + stSpec.strField2 + "$" + stSpec.strPub;
    if (!stSpec.bNoCrc) {
        strHead += "$";
        strHead += stSpec.bHaveCrcText ? stSpec.strCrcText : std::to_string(ulCrc);
    }
    // The length is known only now, with the checksum's digits in place. The test is >= because
    // the field also holds the closing NUL.
    if (strHead.size() >= UPDATE_PKG_VERSION_SIZE) {
        return FWPACK_Fail(WhereOr(stSpec.strHeadWhere, strDesc), "version head of %zu characters exceeds %u",
                           strHead.size(),
                           UPDATE_PKG_VERSION_SIZE - 1);
    }
    memcpy(vecHead.data(), strHead.data(), strHead.size());
    // The head lies outside the checksummed range, so writing it last does not change the sum it
    // carries.
    if (FWPACK_WriteAt(out.fd(), vecHead.data(), UPDATE_PKG_HEAD_SIZE, 0) != 0) {
        return FWPACK_Fail(strOut, "cannot write: %s", strerror(errno));
    }
    return out.Commit(0644);
}
