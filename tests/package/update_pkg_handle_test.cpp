// The package handle: the one read keeps the head, the table and sealed private copies; what
// happens to the file afterwards changes none of them.
#include "update_pkg_handle.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "package/package_bytes.h"
#include "update_devpath.h"
#include "update_digest.h"
#include "update_log.h"
#include "update_pkg_crc.h"
#include "update_raii.h"
#include "update_sign.h"

namespace {

using pkgtest::Bytes;
using pkgtest::PutLe32;
using pkgtest::RandomBytes;
using pkgtest::ReadBytes;
using pkgtest::WriteBytes;

class PkgHandleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp overwrites the six X's in place, so the template has to be a writable array and
        // not a pointer to a literal.
        char szTemplate[] = "/tmp/pkghandle.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(szTemplate));
        m_strDir = szTemplate;
        ASSERT_EQ(0, UPDATE_LogOpen((m_strDir + "/update.log").c_str()));
    }
    void TearDown() override
    {
        UPDATE_LogClose();
        ASSERT_EQ(0, system(("rm -rf '" + m_strDir + "'").c_str()));
    }
    std::string Path(const char* pszName) const { return m_strDir + "/" + pszName; }

    // Three sub-images of 300000, 5000 and 70000 bytes behind a 3-record table; the head's
    // checksum field is the body's checksum.
    static Bytes MakePackage(uint32_t* pulCrc)
    {
        // The sub-images lie back to back from UPDATE_PKG_HEAD_SIZE, so their offsets past the
        // head are 0, 300000 and 305000; the tests below cut their expected bytes with these
        // numbers.
        const uint32_t aulLen[] = {300000, 5000, 70000};
        Bytes v(UPDATE_PKG_HEAD_SIZE, 0);
        PutLe32(v, UPDATE_PKG_COUNT_OFFSET, 3);
        uint32_t ulOffset = UPDATE_PKG_HEAD_SIZE;
        for (uint32_t i = 0; i < 3; ++i) {
            const size_t ulRec = UPDATE_PKG_TABLE_OFFSET + i * UPDATE_FILE_STRUCT_SIZE;
            snprintf(reinterpret_cast<char*>(&v[ulRec]), UPDATE_FILE_NAME_SIZE, "sub%u", i);
            PutLe32(v, ulRec + UPDATE_FILE_LENGTH_POS, aulLen[i]);
            PutLe32(v, ulRec + UPDATE_FILE_OFFSET_POS, ulOffset);
            Bytes img = RandomBytes(aulLen[i], 7 + i);
            v.insert(v.end(), img.begin(), img.end());
            ulOffset += aulLen[i];
        }
        *pulCrc = UPDATE_PkgCrc32(v.data() + UPDATE_PKG_HEAD_SIZE, v.size() - UPDATE_PKG_HEAD_SIZE, 0xFFFFFFFFU);
        // Written last: the text carries the checksum, and the checksum starts behind the head, so
        // filling in the head does not change it.
        snprintf(reinterpret_cast<char*>(v.data()), UPDATE_PKG_VERSION_SIZE, "V2$$A0102P01$%u", *pulCrc);
        return v;
    }

    // Reads from position 0 with pread, leaving the descriptor's own file position alone. An error
    // ends the loop just as the end of the file does, so a failed read shows up as too few bytes
    // in the caller's comparison.
    static Bytes ReadFd(int iFd)
    {
        Bytes v;
        uint8_t auc[65536];
        for (off_t lPos = 0;;) {
            ssize_t lGot = pread(iFd, auc, sizeof(auc), lPos);
            if (lGot <= 0) {
                return v;
            }
            v.insert(v.end(), auc, auc + lGot);
            lPos += lGot;
        }
    }

    // The package written to "Program.bin", read once with the plan pfnPlan and verified.
    void ReadVerified(UPDATE_PKG_PLAN_FN pfnPlan, Bytes* pPkg, UPDATE_PKG_S* pstPkg)
    {
        uint32_t ulCrc = 0;
        *pPkg = MakePackage(&ulCrc);
        // A failed ASSERT returns from this helper alone. Callers therefore wrap the call in
        // ASSERT_NO_FATAL_FAILURE, so that a test does not go on with a handle that was never
        // read.
        ASSERT_TRUE(WriteBytes(Path("Program.bin"), *pPkg));
        ASSERT_EQ(0, UPDATE_PkgRead(pstPkg, Path("Program.bin").c_str(), pfnPlan, nullptr));
        ASSERT_EQ(0, UPDATE_PkgVerify(pstPkg, ulCrc));
    }

    std::string m_strDir;
};

void WantSlots0And2(void*, const UPDATE_FILE_STRUCT_S*, uint32_t, UPDATE_PKG_WANT_S* pstWant)
{
    // Bit n asks for a copy of slot n: 1 | 4 = 5 takes slots 0 and 2 and leaves slot 1 out.
    pstWant->ullSlots = (1ULL << 0) | (1ULL << 2);
}

TEST_F(PkgHandleTest, WhatTheReadKeptStaysWhenTheFileChangesAfterwards)
{
    Bytes pkg;
    UPDATE_PKG_S stPkg;
    ASSERT_NO_FATAL_FAILURE(ReadVerified(WantSlots0And2, &pkg, &stPkg));

    // Another process rewrites a sub-image and the table, in place.
    Bytes changed = pkg;
    // Touches bytes 1000 to 5095 of sub-image 0. XOR with a non-zero value changes every one of
    // them, whatever the random content is.
    for (size_t i = 0; i < 4096; ++i) {
        changed[UPDATE_PKG_HEAD_SIZE + 1000 + i] ^= 0x5a;
    }
    // Record 2 now points to the start of sub-image 0 instead of 305000 bytes further on, so a
    // handle that read the table again would return the wrong offset and bytes.
    PutLe32(changed, UPDATE_PKG_TABLE_OFFSET + 2 * UPDATE_FILE_STRUCT_SIZE + UPDATE_FILE_OFFSET_POS,
            UPDATE_PKG_HEAD_SIZE);
    {
        // Opened without O_TRUNC and written from position 0 at the same length: the file keeps
        // its inode, so a descriptor held since the read would see the new bytes.
        UniqueFd fd(open(Path("Program.bin").c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_TRUE(fd);
        ASSERT_EQ(static_cast<ssize_t>(changed.size()), pwrite(fd.get(), changed.data(), changed.size(), 0));
    }

    // The table and the copies are those of the read.
    ASSERT_NE(nullptr, UPDATE_PkgSlot(&stPkg, 2));
    EXPECT_EQ(UPDATE_PKG_HEAD_SIZE + 305000U, UPDATE_PkgSlot(&stPkg, 2)->FileOffset);
    EXPECT_EQ(0, memcmp(stPkg.aucHead, pkg.data(), UPDATE_PKG_HEAD_SIZE));
    const int iKernel = UPDATE_PkgImage(&stPkg, 0);
    const int iWeb = UPDATE_PkgImage(&stPkg, 2);
    ASSERT_GE(iKernel, 0);
    ASSERT_GE(iWeb, 0);
    EXPECT_EQ(Bytes(pkg.begin() + UPDATE_PKG_HEAD_SIZE, pkg.begin() + UPDATE_PKG_HEAD_SIZE + 300000), ReadFd(iKernel));
    EXPECT_EQ(Bytes(pkg.begin() + UPDATE_PKG_HEAD_SIZE + 305000, pkg.end()), ReadFd(iWeb));

    // Sealed: nobody can change a copy, through its descriptor or a new open of it.
    char szPath[64];
    ASSERT_EQ(0, UPDATE_PkgFdPath(iKernel, szPath, sizeof(szPath)));
    UniqueFd rw(open(szPath, O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(rw);
    EXPECT_EQ(-1, pwrite(rw.get(), "x", 1, 0));
    EXPECT_EQ(-1, ftruncate(rw.get(), 10));

    // A slot the plan did not take has no copy.
    EXPECT_EQ(-1, UPDATE_PkgImage(&stPkg, 1));
}

TEST_F(PkgHandleTest, NothingIsHandedOutOfAPackageThatDidNotVerify)
{
    uint32_t ulCrc = 0;
    const Bytes pkg = MakePackage(&ulCrc);
    ASSERT_TRUE(WriteBytes(Path("Program.bin"), pkg));
    UPDATE_PKG_S stPkg;
    ASSERT_EQ(0, UPDATE_PkgRead(&stPkg, Path("Program.bin").c_str(), WantSlots0And2, nullptr));
    // One flipped bit makes the expected checksum wrong for certain. The read before it still
    // returned 0, as the checksum to compare with is first given here.
    EXPECT_EQ(-1, UPDATE_PkgVerify(&stPkg, ulCrc ^ 1U));
    // Slot 0 is in the plan, so the -1 comes from the failed verification and not from a copy
    // nobody asked for.
    EXPECT_EQ(-1, UPDATE_PkgImage(&stPkg, 0));
}

TEST_F(PkgHandleTest, ALaterCopyMustMatchTheDigestOfTheRead)
{
    uint32_t ulCrc = 0;
    const Bytes pkg = MakePackage(&ulCrc);
    ASSERT_TRUE(WriteBytes(Path("Program.bin"), pkg));
    UniqueFd fd(open(Path("Program.bin").c_str(), O_RDONLY | O_CLOEXEC));
    uint8_t aucDigest[UPDATE_SIGN_DIGEST_SIZE];
    UPDATE_SIGN_HASH_S stHash;
    UPDATE_SignHashInit(&stHash);
    UPDATE_SignHashUpdate(&stHash, pkg.data() + UPDATE_PKG_HEAD_SIZE, 300000);
    UPDATE_SignHashFinal(&stHash, aucDigest);
    UniqueFd copy(UPDATE_PkgSealedCopy("t", fd.get(), UPDATE_PKG_HEAD_SIZE, 300000, aucDigest));
    EXPECT_TRUE(copy);
    aucDigest[0] ^= 1;
    EXPECT_EQ(-1, UPDATE_PkgSealedCopy("t", fd.get(), UPDATE_PKG_HEAD_SIZE, 300000, aucDigest));
}

void DigestSlot1(void*, const UPDATE_FILE_STRUCT_S*, uint32_t, UPDATE_PKG_WANT_S* pstWant)
{
    // Sets the digest mask and leaves the copy mask alone, so the read takes slot 1's digest but
    // keeps no copy. A later UPDATE_PkgImage has to make one from the file.
    pstWant->ullDigestSlots = 1ULL << 1;
}

TEST_F(PkgHandleTest, ALaterCopyIsMadeOnlyWhereTheFreeMemoryHoldsIt)
{
    Bytes pkg;
    UPDATE_PKG_S stPkg;
    ASSERT_NO_FATAL_FAILURE(ReadVerified(DigestSlot1, &pkg, &stPkg));
    ASSERT_EQ(-1, stPkg.aiCopy[1]) << "only digested in the read";
    // The device's memory as its /proc/meminfo tells it; sub image 1 is 5000 bytes.
    const std::string strRoot = Path("root");
    ASSERT_EQ(0, system(("mkdir -p '" + strRoot + "/proc'").c_str()));
    struct Case {
        const char* pszMemInfo;
        bool bCopied;
    };
    // 4 kB are 4096 bytes, too few for the 5000 of sub-image 1; 7 kB are 7168 and enough. The
    // refusal comes first and must leave aiCopy[1] at -1, so the second case can still make the
    // copy on the same handle.
    for (const Case& c : {Case{"MemTotal: 65536 kB\nMemAvailable: 4 kB\n", false},
                          Case{"MemTotal: 65536 kB\nMemAvailable: 7 kB\n", true}}) {
        SCOPED_TRACE(c.pszMemInfo);
        ASSERT_TRUE(WriteBytes(Path("root/proc/meminfo"), Bytes(c.pszMemInfo, c.pszMemInfo + strlen(c.pszMemInfo))));
        UPDATE_SetDeviceRoot(strRoot.c_str());
        const int iFd = UPDATE_PkgImage(&stPkg, 1);
        // Reset before the assertions: a failing ASSERT_GE leaves the test at once, and the false
        // root would stay set for the tests after it.
        UPDATE_SetDeviceRoot(nullptr);
        if (c.bCopied) {
            ASSERT_GE(iFd, 0);
            EXPECT_EQ(Bytes(pkg.begin() + UPDATE_PKG_HEAD_SIZE + 300000, pkg.begin() + UPDATE_PKG_HEAD_SIZE + 305000),
                      ReadFd(iFd));
        } else {
            EXPECT_EQ(-1, iFd);
            EXPECT_EQ(-1, stPkg.aiCopy[1]);
        }
    }
    const Bytes log = ReadBytes(Path("update.log"));
    EXPECT_NE(std::string::npos,
              std::string(log.begin(), log.end()).find("sub image 1 (5000 bytes) does not fit in the free memory (4096 bytes)"));
}

void WantRelocation(void* pvTarget, const UPDATE_FILE_STRUCT_S*, uint32_t, UPDATE_PKG_WANT_S* pstWant)
{
    // pvTarget is the last argument of UPDATE_PkgRead. Only the pointer is passed on, so the
    // caller's string has to live until the read is over.
    pstWant->pszRelocate = static_cast<const char*>(pvTarget);
}

TEST_F(PkgHandleTest, RelocatedCopyIsWrittenFromTheRead)
{
    uint32_t ulCrc = 0;
    const Bytes pkg = MakePackage(&ulCrc);
    ASSERT_TRUE(WriteBytes(Path("Program.bin"), pkg));
    std::string strTarget = Path("relocated.bin");
    UPDATE_PKG_S stPkg;
    ASSERT_EQ(0, UPDATE_PkgRead(&stPkg, Path("Program.bin").c_str(), WantRelocation, strTarget.data()));
    EXPECT_EQ(1, stPkg.iRelocated);
    EXPECT_EQ(pkg, ReadBytes(strTarget));
}

// The digest a rollout server gives is judged on the bytes of the verifying read: a package
// changed afterwards is neither accepted for its new digest nor refused for it.
TEST_F(PkgHandleTest, TheGivenDigestIsJudgedOnTheVerifyingRead)
{
    uint32_t ulCrc = 0;
    const Bytes pkg = MakePackage(&ulCrc);
    ASSERT_TRUE(WriteBytes(Path("Program.bin"), pkg));
    auto hex = [](const Bytes& v) {
        uint8_t aucDigest[UPDATE_SIGN_DIGEST_SIZE];
        UPDATE_SIGN_HASH_S stHash;
        UPDATE_SignHashInit(&stHash);
        UPDATE_SignHashUpdate(&stHash, v.data(), v.size());
        UPDATE_SignHashFinal(&stHash, aucDigest);
        std::string str;
        char szByte[3];
        for (uint8_t uc : aucDigest) {
            snprintf(szByte, sizeof(szByte), "%02x", uc);
            str += szByte;
        }
        return str;
    };
    UPDATE_PKG_S stPkg;
    stPkg.iWantWhole = 1;
    ASSERT_EQ(0, UPDATE_PkgRead(&stPkg, Path("Program.bin").c_str(), nullptr, nullptr));
    Bytes changed = pkg;
    changed[UPDATE_PKG_HEAD_SIZE + 10] ^= 0x5a;
    ASSERT_TRUE(WriteBytes(Path("Program.bin"), changed));

    EXPECT_EQ(0, UPDATE_CheckPackageDigest(&stPkg, hex(pkg).c_str()));
    // -4 is the verdict for a digest that does not match. The file on disk has exactly this digest
    // by now, so the result shows that the file is not read again.
    EXPECT_EQ(-4, UPDATE_CheckPackageDigest(&stPkg, hex(changed).c_str()));
    EXPECT_EQ(0, UPDATE_CheckPackageDigest(&stPkg, ""));
    // A read that was not asked for the digest has none to judge.
    UPDATE_PKG_S stPlain;
    ASSERT_EQ(0, UPDATE_PkgRead(&stPlain, Path("Program.bin").c_str(), nullptr, nullptr));
    // This read saw the changed file, whose digest is the one given, so -1 stands for no digest
    // kept and not for a mismatch, which would be -4.
    EXPECT_EQ(-1, UPDATE_CheckPackageDigest(&stPlain, hex(changed).c_str()));
}

} // namespace
