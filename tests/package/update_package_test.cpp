// Package file reader, extraction, both CRC-32 routines and the package-location helpers.
#include "update_package.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#if defined(__aarch64__) || defined(__arm__)
#include <sys/auxv.h>
#endif
#include <unistd.h>
#include <vector>

#include "support/private_ns.h"
#include "update_args.h"
#include "update_log.h"
#include "package/package_bytes.h"
#include "update_raii.h"

namespace {

using pkgtest::Bytes;
using pkgtest::PutLe32;
using pkgtest::RandomBytes;
using pkgtest::ReadBytes;
using pkgtest::WriteBytes;

// Keeps every byte, including NULs, and gives an empty string for a file that cannot be opened.
std::string ReadText(const std::string& strPath)
{
    Bytes v = ReadBytes(strPath);
    return std::string(v.begin(), v.end());
}

// A scratch directory plus a private log file, removed afterwards.
class PackageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char szTemplate[] = "/tmp/pkgtest.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(szTemplate));
        m_strDir = szTemplate;
        m_strLog = m_strDir + "/update.log";
        ASSERT_EQ(0, UPDATE_LogOpen(m_strLog.c_str()));
    }
    void TearDown() override
    {
        // The log lies inside the scratch directory, so it is closed before the directory is
        // deleted. The rm option keeps the deletion from descending into another file system
        // mounted below it.
        UPDATE_LogClose();
        std::string strCmd = "rm -rf --one-file-system '" + m_strDir + "'";
        ASSERT_EQ(0, system(strCmd.c_str()));
    }
    std::string Path(const char* pszName) const { return m_strDir + "/" + pszName; }
    // Returns everything logged since SetUp; in a test that loops over cases, the messages of
    // earlier cases are still in it.
    std::string Log() const { return ReadText(m_strLog); }

    // Header with a table of ulCount records (record i: name "sub<i>", length 100+i, offset
    // 4096+i, flash 0x10000*i), padded to the body start, then the body.
    static Bytes MakePackage(uint32_t ulCount, uint32_t ulTableRecords, const Bytes& body)
    {
        // The table end is computed in 64 bits, and the larger of it and the fixed head size
        // becomes the body start. A short table is thus padded with zeros up to 4096, and a long
        // one pushes the body back.
        uint64_t ullHeadEnd = UPDATE_PKG_TABLE_OFFSET + static_cast<uint64_t>(ulTableRecords) * UPDATE_FILE_STRUCT_SIZE;
        Bytes v(ullHeadEnd > UPDATE_PKG_HEAD_SIZE ? ullHeadEnd : UPDATE_PKG_HEAD_SIZE, 0);
        // The stored count is independent of the number of records written, so a caller can build
        // a header that claims more than it holds: MakePackage(20, 0, ...) announces 20 records
        // and contains none.
        PutLe32(v, UPDATE_PKG_COUNT_OFFSET, ulCount);
        for (uint32_t i = 0; i < ulTableRecords; ++i) {
            size_t ulRec = UPDATE_PKG_TABLE_OFFSET + i * UPDATE_FILE_STRUCT_SIZE;
            snprintf(reinterpret_cast<char*>(&v[ulRec]), UPDATE_FILE_NAME_SIZE, "sub%u", i);
            // The three numbers follow the 128-byte name at record offsets 128, 132 and 136. The
            // last 4 bytes of the 144-byte record stay zero.
            PutLe32(v, ulRec + 128, 100 + i);
            PutLe32(v, ulRec + 132, 4096 + i);
            PutLe32(v, ulRec + 136, 0x10000 * i);
        }
        v.insert(v.end(), body.begin(), body.end());
        return v;
    }

    std::string m_strDir;
    std::string m_strLog;
};

// ---------------------------------------------------------------------------------------------
// Checksums

constexpr UPDATE_CRC_ENGINE_E kEngines[] = {UPDATE_CRC_BYTEWISE, UPDATE_CRC_PORTABLE, UPDATE_CRC_FAST};

TEST(PackageCrc, CheckValuesOfBothVariantsOnEveryEngine)
{
    struct Case {
        const char* pszData;
        uint32_t ulPkg; // package checksum from 0xFFFFFFFF, no final inversion
        uint32_t ulStd; // standard CRC-32
    };
    // The two checksums differ by more than the final inversion: for "123456789" the complement of
    // 0xCBF43926 is 0x340BC6D9, not 0x0376E6E7. With no input, the package checksum returns its
    // start value, while the standard one inverts it to 0. 0x9B73448C is 2608022668 in decimal,
    // the value that the file checksum test expects for "abc".
    const Case aCases[] = {
        {"123456789", 0x0376E6E7U, 0xCBF43926U},
        {"abc", 0x9B73448CU, 0x352441C2U},
        {"", 0xFFFFFFFFU, 0x00000000U},
    };
    for (const Case& c : aCases) {
        size_t ulLen = strlen(c.pszData);
        SCOPED_TRACE(c.pszData);
        EXPECT_EQ(c.ulPkg, UPDATE_PkgCrc32(c.pszData, ulLen, 0xFFFFFFFFU));
        EXPECT_EQ(c.ulStd, UPDATE_Crc32(0, c.pszData, ulLen));
        for (UPDATE_CRC_ENGINE_E e : kEngines) {
            EXPECT_EQ(c.ulPkg, UPDATE_PkgCrc32With(e, c.pszData, ulLen, 0xFFFFFFFFU)) << "engine " << e;
            // The raw update step inverts nothing, so the caller supplies the start value
            // 0xFFFFFFFF and the final complement that UPDATE_Crc32 applies by itself when started
            // from 0.
            EXPECT_EQ(c.ulStd, ~UPDATE_Crc32UpdateWith(e, 0xFFFFFFFFU, c.pszData, ulLen)) << "engine " << e;
        }
    }
}

// The folded and sliced engines must agree with the one-byte-per-step rule for every length
// around their block sizes, every misalignment and any running value.
TEST(PackageCrc, FastEnginesMatchBytewiseRuleOverLengthsAndAlignments)
{
    // Large enough for the worst case below: an offset of at most 63 plus the longest length,
    // 262144, ends at 262207. Both random sources have fixed seeds, so a failing length and offset
    // come up again on the next run.
    Bytes data = RandomBytes(300000, 7);
    std::mt19937 rng(11);
    std::vector<size_t> vecLens;
    for (size_t l = 0; l <= 300; ++l) {
        vecLens.push_back(l); // every tail and every switch between fold and table steps
    }
    for (int i = 0; i < 200; ++i) {
        vecLens.push_back(rng() % 200000);
    }
    vecLens.push_back(262144);
    for (size_t ulLen : vecLens) {
        size_t ulOff = rng() % 64;
        // A random start value also covers the middle of a running checksum, where the value is no
        // longer 0xFFFFFFFF.
        uint32_t ulInit = rng();
        const uint8_t* p = data.data() + ulOff;
        // The one-byte-per-step results are the reference for both variants. Each is compared with
        // the portable engine, the fast engine and the entry point that picks an engine itself.
        // ASSERT stops at the first mismatch and prints it as length@offset.
        uint32_t ulPkgRef = UPDATE_PkgCrc32With(UPDATE_CRC_BYTEWISE, p, ulLen, ulInit);
        uint32_t ulStdRef = UPDATE_Crc32UpdateWith(UPDATE_CRC_BYTEWISE, ulInit, p, ulLen);
        ASSERT_EQ(ulPkgRef, UPDATE_PkgCrc32With(UPDATE_CRC_PORTABLE, p, ulLen, ulInit)) << ulLen << "@" << ulOff;
        ASSERT_EQ(ulPkgRef, UPDATE_PkgCrc32With(UPDATE_CRC_FAST, p, ulLen, ulInit)) << ulLen << "@" << ulOff;
        ASSERT_EQ(ulPkgRef, UPDATE_PkgCrc32(p, ulLen, ulInit)) << ulLen << "@" << ulOff;
        ASSERT_EQ(ulStdRef, UPDATE_Crc32UpdateWith(UPDATE_CRC_PORTABLE, ulInit, p, ulLen)) << ulLen << "@" << ulOff;
        ASSERT_EQ(ulStdRef, UPDATE_Crc32UpdateWith(UPDATE_CRC_FAST, ulInit, p, ulLen)) << ulLen << "@" << ulOff;
        ASSERT_EQ(ulStdRef, UPDATE_Crc32Update(ulInit, p, ulLen)) << ulLen << "@" << ulOff;
    }
}

// A folding engine that disagrees with the tables is dropped at start-up; on a CPU that has the
// instructions that would hide a broken engine behind the slower one.
TEST(PackageCrc, FoldingEngineIsInUseWhereTheCpuHasIt)
{
#if defined(__x86_64__) || defined(__i386__)
    // Both features are required before the test insists on a folding engine; with either one
    // absent, falling back to the tables is the right outcome and the test is skipped.
    if (!__builtin_cpu_supports("pclmul") || !__builtin_cpu_supports("sse4.1")) {
        GTEST_SKIP() << "no carry-less multiply";
    }
    EXPECT_TRUE(UPDATE_CrcFastAvailable());
    std::string strName = UPDATE_CrcEngineName();
    // Either name is accepted, because the CPU check above does not tell whether the wider vector
    // form is present as well.
    EXPECT_TRUE(strName == "pclmul" || strName == "vpclmul") << strName;
#elif defined(__aarch64__) || (defined(__arm__) && defined(__ARM_PCS_VFP))
#if defined(__aarch64__)
    // The kernel's capability word decides whether the engine is expected. On 64-bit ARM the flag
    // is in AT_HWCAP, on 32-bit ARM it is in AT_HWCAP2, hence the two branches.
    const bool bPmull = (getauxval(AT_HWCAP) & HWCAP_PMULL) != 0;
#else
    const bool bPmull = (getauxval(AT_HWCAP2) & (1UL << 1)) != 0; // HWCAP2_PMULL
#endif
    if (!bPmull) {
        GTEST_SKIP() << "no 64-bit carry-less multiply";
    }
    EXPECT_TRUE(UPDATE_CrcFastAvailable());
    EXPECT_STREQ("pmull", UPDATE_CrcEngineName());
#else
    GTEST_SKIP() << "no folding engine for this CPU";
#endif
}

TEST(PackageCrc, RunningValuesContinueAcrossPieces)
{
    Bytes data = RandomBytes(100000, 3);
    // The cuts cover an empty first piece (0), a single byte (1), one byte short of 64, one byte
    // past 4096, and a second piece of a single byte (99999 of 100000).
    for (size_t ulCut : {size_t{0}, size_t{1}, size_t{63}, size_t{4097}, size_t{99999}}) {
        SCOPED_TRACE(ulCut);
        // The result for the first piece is passed as the start value for the second. UPDATE_Crc32
        // takes it as its first argument and undoes the earlier inversion itself; UPDATE_PkgCrc32
        // takes it as its last argument and has no inversion to undo.
        EXPECT_EQ(UPDATE_Crc32(0, data.data(), data.size()),
                  UPDATE_Crc32(UPDATE_Crc32(0, data.data(), ulCut), data.data() + ulCut, data.size() - ulCut));
        EXPECT_EQ(UPDATE_PkgCrc32(data.data(), data.size(), 0xFFFFFFFFU),
                  UPDATE_PkgCrc32(data.data() + ulCut, data.size() - ulCut,
                                  UPDATE_PkgCrc32(data.data(), ulCut, 0xFFFFFFFFU)));
        // UPDATE_Crc32 of a running value is the complement of the raw step from its complement.
        uint32_t ulRun = UPDATE_Crc32(0, data.data(), ulCut);
        EXPECT_EQ(UPDATE_Crc32(ulRun, data.data(), 1000), ~UPDATE_Crc32Update(~ulRun, data.data(), 1000));
    }
}

TEST_F(PackageTest, FileChecksumCoversEverythingFromOffset4096)
{
    struct Case {
        const char* pszName;
        Bytes body;
    };
    // Three whole blocks and a partial one, so the sum has to be carried from read to read and
    // must end with a short block.
    Bytes big = RandomBytes(3 * UPDATE_PKG_BLOCK_SIZE + 12345, 5); // several read blocks
    const Case aCases[] = {{"empty", {}}, {"abc", {'a', 'b', 'c'}}, {"big", big}};
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pszName);
        // Random content instead of zeros: a sum that took in part of the head would differ from
        // the reference, which is computed over the body alone.
        Bytes head = RandomBytes(UPDATE_PKG_HEAD_SIZE, 9); // the head is not covered
        Bytes file = head;
        file.insert(file.end(), c.body.begin(), c.body.end());
        ASSERT_TRUE(WriteBytes(Path("Program.bin"), file));
        uint32_t ulWant = UPDATE_PkgCrc32With(UPDATE_CRC_BYTEWISE, c.body.data(), c.body.size(), 0xFFFFFFFFU);
        UniqueFd fd(open(Path("Program.bin").c_str(), O_RDONLY));
        uint32_t ulGot = 0;
        ASSERT_EQ(0, UPDATE_CountFileCrc(fd.get(), &ulGot));
        EXPECT_EQ(ulWant, ulGot);
        EXPECT_EQ(0, UPDATE_CheckPackageCrc(ulWant, Path("Program.bin").c_str()));
        // Flipping the lowest bit gives an expected value that is wrong by the least possible
        // amount, and it must still be refused.
        EXPECT_EQ(-1, UPDATE_CheckPackageCrc(ulWant ^ 1U, Path("Program.bin").c_str()));
    }
    // Known values: an empty body and "abc".
    ASSERT_TRUE(WriteBytes(Path("Program.bin"), Bytes(UPDATE_PKG_HEAD_SIZE, 0)));
    // 4294967295 is 0xFFFFFFFF, the start value, which remains unchanged because no byte follows
    // the head.
    EXPECT_EQ(0, UPDATE_CheckPackageCrc(4294967295U, Path("Program.bin").c_str()));
    Bytes abc(UPDATE_PKG_HEAD_SIZE, 0);
    abc.insert(abc.end(), {'a', 'b', 'c'});
    ASSERT_TRUE(WriteBytes(Path("Program.bin"), abc));
    EXPECT_EQ(0, UPDATE_CheckPackageCrc(2608022668U, Path("Program.bin").c_str()));
    // One more than the true sum, so that the log line checked next shows two different numbers
    // and proves which is the expected one and which the computed one.
    EXPECT_EQ(-1, UPDATE_CheckPackageCrc(2608022669U, Path("Program.bin").c_str()));
    EXPECT_NE(std::string::npos, Log().find("Read head crc: 2608022669, count file crc: 2608022668."));

    EXPECT_EQ(-1, UPDATE_CheckPackageCrc(0, Path("missing.bin").c_str()));
    EXPECT_NE(std::string::npos, Log().find("open file " + Path("missing.bin") + " failed!"));
}

// The checksum's console-only messages are printed exactly as they read, without a line end.
TEST_F(PackageTest, FileChecksumFailuresPrintTheirMessage)
{
    int aiPipe[2];
    ASSERT_EQ(0, pipe(aiPipe));
    // Both pipe ends get an owner at once, so an ASSERT that returns early still closes them.
    UniqueFd readEnd(aiPipe[0]);
    UniqueFd writeEnd(aiPipe[1]);
    UniqueFd dir(open(m_strDir.c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(dir);
    struct {
        int iFd;
        const char* pszOut;
    } const aCases[] = {
        {readEnd.get(), "lseek packet file failed!"}, // a pipe cannot seek
        {dir.get(), "read head file failed!"},       // a directory cannot be read
    };
    for (const auto& c : aCases) {
        // The value 7 is a marker: finding it unchanged after the call shows that a failure does
        // not write to the output.
        uint32_t ulCrc = 7;
        testing::internal::CaptureStdout();
        // EXPECT rather than ASSERT is needed here, since an early return would leave the standard
        // output capture open.
        EXPECT_EQ(-1, UPDATE_CountFileCrc(c.iFd, &ulCrc));
        EXPECT_EQ(c.pszOut, testing::internal::GetCapturedStdout());
        EXPECT_EQ(7U, ulCrc);
    }
    // SetUp opened the log, so its being empty shows that these messages go to the console only.
    EXPECT_EQ("", Log());
}

// ---------------------------------------------------------------------------------------------
// Sub-image table

TEST_F(PackageTest, ParseReadsRecordsFieldByField)
{
    // 14 is the largest count whose table ends inside the 4096-byte head: 2052 + 14 * 144 = 4068.
    // With 15 the table ends at 4212, so the reader must follow it beyond the head.
    for (uint32_t ulCount : {1U, 14U, 15U}) {
        SCOPED_TRACE(ulCount);
        ASSERT_TRUE(WriteBytes(Path("Program.bin"), MakePackage(ulCount, ulCount, Bytes(500, 0xAB))));
        uint32_t ulGot = 0;
        // The parser hands over ownership of the table; the wrapper releases it at the end of each
        // round, also when an ASSERT returns early.
        UniqueMem<UPDATE_FILE_STRUCT_S> table(UPDATE_ParsePackage(Path("Program.bin").c_str(), &ulGot));
        ASSERT_TRUE(table);
        ASSERT_EQ(ulCount, ulGot);
        for (uint32_t i = 0; i < ulCount; ++i) {
            const UPDATE_FILE_STRUCT_S& r = table.get()[i];
            EXPECT_EQ("sub" + std::to_string(i), r.FileName);
            EXPECT_EQ(100 + i, r.FileLength);
            EXPECT_EQ(4096 + i, r.FileOffset);
            EXPECT_EQ(0x10000 * i, r.FlashOffset);
        }
        // Valid indexes run from 0 to count - 1. An index equal to the count must give null and
        // not the address behind the last record.
        EXPECT_EQ(nullptr, UPDATE_GetFileStruct(table.get(), ulGot, ulGot));
        EXPECT_EQ(table.get() + ulGot - 1, UPDATE_GetFileStruct(table.get(), ulGot, ulGot - 1));
    }
    EXPECT_NE(std::string::npos, Log().find("sub image count 15"));
}

TEST_F(PackageTest, NameFillingItsWholeFieldEndsAtTheBoundary)
{
    Bytes pkg = MakePackage(2, 2, {});
    // The byte after the name is the low byte of the length, 100, which is the letter 'd'. A
    // reader that searched for a NUL would append it to the name, so the parsed name has to be
    // ended after exactly UPDATE_FILE_NAME_SIZE characters.
    memset(&pkg[UPDATE_PKG_TABLE_OFFSET], 'N', UPDATE_FILE_NAME_SIZE); // no NUL in record 0's name
    ASSERT_TRUE(WriteBytes(Path("Program.bin"), pkg));
    uint32_t ulGot = 0;
    UniqueMem<UPDATE_FILE_STRUCT_S> table(UPDATE_ParsePackage(Path("Program.bin").c_str(), &ulGot));
    ASSERT_TRUE(table);
    EXPECT_EQ(std::string(UPDATE_FILE_NAME_SIZE, 'N'), table.get()[0].FileName);
    EXPECT_EQ(100U, table.get()[0].FileLength); // the next field is read as a number, not as name text
    EXPECT_STREQ("sub1", table.get()[1].FileName);
}

TEST_F(PackageTest, ParseRefusesBadCountsBeforeAllocating)
{
    struct Case {
        const char* pszName;
        Bytes file;
        const char* pszMessage;
    };
    Bytes shortFile(2050, 0xFF); // ends inside the count field
    // The two large counts are aimed at 32-bit arithmetic. 0x1C71C72 * 144 is 4294967328, which is
    // 2^32 + 32 and would look like a table of 32 bytes. For 0xFFFFFFFF, the product plus the
    // table offset 2052 would wrap to 1908. Both would seem to fit in the file, so the size must
    // be compared in a wider type.
    const Case aCases[] = {
        {"shorter than the count field", shortFile, "Read image file failed. BinFile:"},
        {"count 0", MakePackage(0, 0, Bytes(100, 1)), "Read image file failed. BinFile:"},
        // 2052 + 20 * 144 = 4932 bytes of table, the file has 4096 + 100.
        {"table beyond the file", MakePackage(20, 0, Bytes(100, 1)), "does not fit in the file"},
        {"count whose byte size overflows", MakePackage(0xFFFFFFFFU, 0, {}), "does not fit in the file"},
        {"count just past a 32-bit byte size", MakePackage(0x1C71C72U, 0, {}), "does not fit in the file"},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pszName);
        ASSERT_TRUE(WriteBytes(Path("Program.bin"), c.file));
        // Starting from 77 shows that a refused package sets the count to 0, so a caller that
        // looks only at the count finds no records.
        uint32_t ulGot = 77;
        EXPECT_EQ(nullptr, UPDATE_ParsePackage(Path("Program.bin").c_str(), &ulGot));
        EXPECT_EQ(0U, ulGot);
        EXPECT_NE(std::string::npos, Log().find(c.pszMessage));
    }
    uint32_t ulGot = 0;
    EXPECT_EQ(nullptr, UPDATE_ParsePackage(Path("none.bin").c_str(), &ulGot));
    EXPECT_NE(std::string::npos, Log().find("Get patifition failed. BinFile:" + Path("none.bin")));
}

TEST(PackageNames, NameTableFollowsTheUpdateTypeBits)
{
    struct Case {
        uint16_t usMask;
        const char* pszName;
    };
    const Case aCases[] = {
        {UPDATE_TYPE_UIMAGE, "uImage.bin"},         {UPDATE_TYPE_PROGRAM, "Program.bin"},
        {UPDATE_TYPE_UBOOT, "Uboot.bin"},           {UPDATE_TYPE_CONFIG, "Config.bin"},
        {UPDATE_TYPE_BOOTLOGO, "Bootlog.bin"},      {UPDATE_TYPE_ACTIVEX, "Activex.bin"},
        {UPDATE_TYPE_SELF, "Update.bin"},           {UPDATE_TYPE_OEM, "Oem.bin"},
        {UPDATE_TYPE_SLAVEUBOOT, "SlaveUboot.bin"}, {UPDATE_TYPE_SLAVEKERNEL, "SlaveKernel.bin"},
        {UPDATE_TYPE_SLAVEPROGRAM, "SlaveProgram.bin"}, {UPDATE_TYPE_TVCONFIG, "TvConfig.bin"},
    };
    for (const Case& c : aCases) {
        // Each mask has a single bit set, and counting its trailing zeros turns it into the index
        // that the function takes: a mask of 0x10 gives 4. The mask must not be 0, for which
        // __builtin_ctz is undefined.
        EXPECT_STREQ(c.pszName, UPDATE_GetFileNameByBit(static_cast<uint32_t>(__builtin_ctz(c.usMask))));
    }
    EXPECT_EQ(nullptr, UPDATE_GetFileNameByBit(12));
}

// ---------------------------------------------------------------------------------------------
// Extraction

TEST_F(PackageTest, UnpackCopiesTheRecordsBytes)
{
    // Two full blocks and a remainder, so copying the whole body takes several steps and ends with
    // a partial one.
    Bytes body = RandomBytes(2 * UPDATE_PKG_BLOCK_SIZE + 777, 21);
    ASSERT_TRUE(WriteBytes(Path("Program.bin"), MakePackage(1, 1, body)));
    struct Case {
        const char* pszName;
        uint32_t ulOffset;
        uint32_t ulLength;
        size_t ulWantFrom; // in body
        size_t ulWantLen;
    };
    // The size of the whole file. Record offsets count from the start of the file, while
    // ulWantFrom counts from the start of the body, hence the difference of UPDATE_PKG_HEAD_SIZE
    // between the two columns.
    const uint32_t ulEnd = static_cast<uint32_t>(UPDATE_PKG_HEAD_SIZE + body.size());
    // A record that reaches beyond the file is not an error: what exists is copied and the result
    // is 0. A request for 100000 bytes starting 5000 before the end yields 5000, and a start
    // behind the end yields an empty output.
    const Case aCases[] = {
        {"whole body", UPDATE_PKG_HEAD_SIZE, static_cast<uint32_t>(body.size()), 0, body.size()},
        {"unaligned middle", UPDATE_PKG_HEAD_SIZE + 3, 300001, 3, 300001},
        {"length 0", UPDATE_PKG_HEAD_SIZE + 10, 0, 0, 0},
        {"runs past the end", ulEnd - 5000, 100000, body.size() - 5000, 5000},
        {"starts past the end", ulEnd + 10, 100, 0, 0},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pszName);
        // An older, longer output must not leave its tail behind.
        ASSERT_TRUE(WriteBytes(Path("out.bin"), Bytes(body.size() + 10, 0x5A)));
        ASSERT_EQ(0, UPDATE_UnpackFile(Path("Program.bin").c_str(), c.ulOffset, c.ulLength, Path("out.bin").c_str()));
        Bytes want(body.begin() + static_cast<ptrdiff_t>(c.ulWantFrom),
                   body.begin() + static_cast<ptrdiff_t>(c.ulWantFrom + c.ulWantLen));
        EXPECT_TRUE(want == ReadBytes(Path("out.bin")));
    }
    struct stat st {};
    // ReadBytes gives an empty result for a missing file as well. The last case expects empty
    // content, so stat is what shows that the output file is still there.
    ASSERT_EQ(0, stat(Path("out.bin").c_str(), &st));
}

TEST_F(PackageTest, UnpackAcrossFileSystemsFallsBackAndMatches)
{
    // The package on tmpfs, the output on the scratch directory's file system: the in-kernel
    // copy between different file systems is refused and the fallback must carry on.
    char szShm[] = "/dev/shm/pkgtest.XXXXXX";
    // mkstemp serves only to reserve a unique name. Its descriptor is closed again, because
    // WriteBytes opens the file by path.
    int iFd = mkstemp(szShm);
    if (iFd < 0) {
        GTEST_SKIP() << "no /dev/shm";
    }
    close(iFd);
    Bytes body = RandomBytes(UPDATE_PKG_BLOCK_SIZE * 3 + 1, 33);
    Bytes pkg = MakePackage(1, 1, body);
    ASSERT_TRUE(WriteBytes(szShm, pkg));
    int iRet = UPDATE_UnpackFile(szShm, UPDATE_PKG_HEAD_SIZE, static_cast<uint32_t>(body.size()), Path("x.bin").c_str());
    // Removed before the result is checked, because a failing ASSERT would return and leave the
    // file in shared memory, which TearDown does not clear.
    unlink(szShm);
    ASSERT_EQ(0, iRet);
    EXPECT_TRUE(body == ReadBytes(Path("x.bin")));
}

// Runs one case of DISABLED_UnpackUnderInjectedFaults in a child under strace, which makes the
// named system calls fail as a kernel without them would (no seam in the product needed).
// Only calls on the package file are traced (and so made to fail), not those of the loader.
int RunUnderStrace(const std::vector<std::string>& vecInject, const char* pszCase, const std::string& strDir)
{
    // A traced child cannot be stopped by the leak checker of a sanitizer build.
    std::string strCmd = "ASAN_OPTIONS=detect_leaks=0 UPDATE_FAULT_CASE=" + std::string(pszCase) + " UPDATE_FAULT_DIR='" + strDir +
                         "' strace -f -qq -o /dev/null -P '" + strDir + "/Program.bin'";
    // Each string is a complete strace injection rule, and several may be active at once. In
    // "sendfile:error=ENOSYS:when=3+" the first two calls go through and every call from the third
    // on fails.
    for (const std::string& s : vecInject) {
        strCmd += " -e inject=" + s;
    }
    char szExe[4096] = {};
    // readlink adds no terminator. The zeroed buffer and the size reduced by one guarantee that a
    // NUL follows the path.
    if (readlink("/proc/self/exe", szExe, sizeof(szExe) - 1) <= 0) {
        return -1;
    }
    strCmd += std::string(" '") + szExe +
              "' --gtest_also_run_disabled_tests --gtest_filter=PackageTest.DISABLED_UnpackUnderInjectedFaults"
              " > /dev/null 2>&1";
    // The status is 0 only if the child ran and its test passed; a failed expectation in the child
    // reaches the parent as a nonzero value.
    return system(strCmd.c_str());
}

// The child side: "copy" expects a byte-identical copy, "read" the read failure.
TEST_F(PackageTest, DISABLED_UnpackUnderInjectedFaults)
{
    // Both variables are set by RunUnderStrace. The test is disabled because it makes sense only
    // with them and is started by name from there.
    const char* pszCase = getenv("UPDATE_FAULT_CASE");
    const char* pszDir = getenv("UPDATE_FAULT_DIR");
    ASSERT_NE(nullptr, pszCase);
    ASSERT_NE(nullptr, pszDir);
    // The package must lie in the parent's directory, because strace was told to match exactly
    // that path. The output goes to the child's own scratch directory.
    const std::string strPkg = std::string(pszDir) + "/Program.bin";
    const std::string strOut = Path("out.bin");
    // Several blocks long, so that a fault set for the second or third call strikes in the middle
    // of the copy.
    Bytes body = RandomBytes(5 * UPDATE_PKG_BLOCK_SIZE + 999, 41);
    ASSERT_TRUE(WriteBytes(strPkg, MakePackage(1, 1, body)));
    ASSERT_TRUE(WriteBytes(strOut, Bytes(body.size() + 100, 0x5A))); // an older, longer output
    int iRet = UPDATE_UnpackFile(strPkg.c_str(), UPDATE_PKG_HEAD_SIZE, static_cast<uint32_t>(body.size()), strOut.c_str());
    if (strcmp(pszCase, "copy") == 0) {
        ASSERT_EQ(0, iRet);
        EXPECT_TRUE(body == ReadBytes(strOut));
    } else {
        EXPECT_EQ(-1, iRet);
        EXPECT_NE(std::string::npos, Log().find("read bin file fail"));
        // What is left is the part copied, without the older file's tail.
        Bytes left = ReadBytes(strOut);
        // Some bytes must be missing, and those present must equal the start of the body. Content
        // from the older 0x5A file would fail the comparison.
        EXPECT_LT(left.size(), body.size());
        EXPECT_TRUE(std::equal(left.begin(), left.end(), body.begin()));
    }
}

TEST_F(PackageTest, UnpackFallsBackWithoutLosingBytesWhenTheKernelRefuses)
{
    if (system("strace -V > /dev/null 2>&1") != 0) {
        GTEST_SKIP() << "strace is needed to make the kernel refuse the copy calls";
    }
    char szExe[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", szExe, sizeof(szExe) - 1), 0);
    // Listing the tests starts the binary without running any. This tells a binary that cannot be
    // launched from a real failure of the cases below.
    if (system((std::string("'") + szExe + "' --gtest_list_tests > /dev/null 2>&1").c_str()) != 0) {
        GTEST_SKIP() << "this test binary cannot be started directly here (emulated cross build)";
    }
    struct Case {
        const char* pszName;
        std::vector<std::string> vecInject;
        const char* pszCase;
    };
    // The copy is expected to go from copy_file_range to sendfile to pread64. When the first two
    // are refused after some successful steps, the next method must continue at the exact offset
    // reached, or bytes are lost or repeated. EIO is different, being a real read error and not a
    // refusal. In the last case only the second call fails, so a fallback would succeed, and the
    // expected -1 shows that none is tried.
    const Case aCases[] = {
        {"no copy_file_range", {"copy_file_range:error=ENOSYS"}, "copy"},
        {"no in-kernel copy at all", {"copy_file_range:error=EXDEV", "sendfile:error=EINVAL"}, "copy"},
        {"refused after two steps of each",
         {"copy_file_range:error=EINVAL:when=3+", "sendfile:error=ENOSYS:when=3+"}, "copy"},
        {"read error after the fallback", {"copy_file_range:error=EXDEV", "sendfile:error=EINVAL",
                                           "pread64:error=EIO:when=2+"}, "read"},
        {"error inside the kernel copy", {"copy_file_range:error=EIO:when=2"}, "read"},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pszName);
        EXPECT_EQ(0, RunUnderStrace(c.vecInject, c.pszCase, m_strDir));
    }
}

TEST(PackageUnpack, FullOutputFileSystemIsAWriteFailure)
{
    if (!privns::IsRoot()) {
        GTEST_SKIP() << "needs root for a private namespace";
    }
    EXPECT_EQ(0, privns::Run([] {
        ASSERT_EQ(0, UPDATE_LogOpen("/var/log/update.log"));
        // 1 MiB of body has to go into a file system limited to 64 KiB, so the output opens
        // normally and the failure comes only while data is being written.
        Bytes pkg(UPDATE_PKG_HEAD_SIZE + 1024 * 1024, 0x33);
        ASSERT_TRUE(WriteBytes("/tmp/Program.bin", pkg));
        ASSERT_TRUE(privns::MakeDirs("/tmp/small"));
        ASSERT_EQ(0, mount("small", "/tmp/small", "tmpfs", 0, "size=64k"));
        EXPECT_EQ(-1, UPDATE_UnpackFile("/tmp/Program.bin", UPDATE_PKG_HEAD_SIZE, 1024 * 1024, "/tmp/small/busybox"));
        EXPECT_NE(std::string::npos, privns::ReadFile("/var/log/update.log").find("write new file fail"));
    }));
}

TEST_F(PackageTest, UnpackFailuresReportTheirFile)
{
    ASSERT_TRUE(WriteBytes(Path("Program.bin"), MakePackage(1, 1, Bytes(10, 1))));
    EXPECT_EQ(-1, UPDATE_UnpackFile(Path("none.bin").c_str(), 4096, 10, Path("o.bin").c_str()));
    EXPECT_NE(std::string::npos, Log().find("Get Binfile: " + Path("none.bin") + " failed"));
    // The package opens this time, but the directory of the output does not exist. The two
    // messages therefore show which of the two files was at fault.
    EXPECT_EQ(-1, UPDATE_UnpackFile(Path("Program.bin").c_str(), 4096, 10, Path("no/dir/o.bin").c_str()));
    EXPECT_NE(std::string::npos, Log().find("open pszUnpackFileName file:" + Path("no/dir/o.bin") + ". fail"));
}

// ---------------------------------------------------------------------------------------------
// Package location

TEST_F(PackageTest, PackageDirIsThePartBeforeTheName)
{
    // 1 + 509 + 1 = 511 characters, which with the NUL exactly fill a buffer of 512. The next
    // string is one character longer and must be refused.
    const std::string strDir511 = "/" + std::string(509, 'd') + "/";
    const std::string strDir512 = "/" + std::string(510, 'd') + "/";
    struct Case {
        std::string strPath;
        size_t ulSize;
        int iRet;
        const char* pszDir;
        std::string strMessage;
    };
    // The last path component must be exactly "Program.bin", so a suffix or a prefix on the name
    // is refused. A bare name gives "." as its directory. The size includes the NUL: 2 is just
    // enough for ".", and 1 is too small for "/tmp/".
    const Case aCases[] = {
        {"/tmp/Program.bin", 512, 0, "/tmp/", ""},
        {"Program.bin", 512, 0, ".", ""},
        {"/mnt/usb/Program.bin.old", 512, -1, nullptr, "update invalid bin file /mnt/usb/Program.bin.old (no Program.bin)."},
        // The directory of the very file: a directory named like the package is not cut at.
        {"/mnt/Program.bin.usb/Program.bin", 512, 0, "/mnt/Program.bin.usb/", ""},
        {"/mnt/xProgram.bin", 512, -1, nullptr, "update invalid bin file /mnt/xProgram.bin (no Program.bin)."},
        {"/mnt/usb/firmware.bin", 512, -1, nullptr, "update invalid bin file /mnt/usb/firmware.bin (no Program.bin)."},
        {strDir511 + "Program.bin", 512, 0, strDir511.c_str(), ""},
        {strDir512 + "Program.bin", 512, -1, nullptr,
         "update invalid bin file " + strDir512 + "Program.bin (unexpected size 512, max 511)."},
        {"/tmp/Program.bin", 1, -1, nullptr, ""},
        {"Program.bin", 2, 0, ".", ""},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.strPath.substr(0, 40) + " size " + std::to_string(c.ulSize));
        // The filler is not zero, so a result without its own NUL would not compare equal.
        std::vector<char> buf(c.ulSize, 'X');
        EXPECT_EQ(c.iRet, UPDATE_GetPackageDir(c.strPath.c_str(), buf.data(), buf.size()));
        // A null pszDir marks the refused paths, for which the buffer's content is left unchecked.
        if (c.pszDir != nullptr) {
            EXPECT_STREQ(c.pszDir, buf.data());
        }
        if (!c.strMessage.empty()) {
            EXPECT_NE(std::string::npos, Log().find(c.strMessage));
        }
    }
}

TEST_F(PackageTest, RelocationDependsOnTheFileSystem)
{
    // The staging path itself never needs a copy, even when it does not exist.
    EXPECT_EQ(0, UPDATE_NeedRelocate("/tmp/Program.bin"));

    struct statfs stFs {};
    ASSERT_EQ(0, statfs(m_strDir.c_str(), &stFs));
    // The scratch directory may be in RAM or on disk depending on the machine, so the expected
    // answers are derived from its actual file system. The cast makes the comparison unsigned,
    // whatever type f_type has on the platform.
    bool bScratchInRam = static_cast<uint32_t>(stFs.f_type) == 0x01021994U;
    EXPECT_EQ(bScratchInRam ? 1 : 0, UPDATE_IsInRamFs(m_strDir.c_str()));
    // The opposite of the check above: a package already in RAM stays, any other has to be copied.
    // Program.bin is not created in this test, so the answer must not depend on the file being
    // there.
    EXPECT_EQ(bScratchInRam ? 0 : 1, UPDATE_NeedRelocate(Path("Program.bin").c_str()));
    if (!bScratchInRam) {
        EXPECT_NE(std::string::npos, Log().find("update file " + m_strDir + " in fs 0x"));
        EXPECT_NE(std::string::npos, Log().find("(neither 0x1021994 nor 0x858458f6)."));
    }

    // A path that cannot be examined counts as not being in RAM, and the reason is logged with the
    // system's error text.
    EXPECT_EQ(0, UPDATE_IsInRamFs(Path("gone/x").c_str()));
    EXPECT_NE(std::string::npos,
              Log().find("update check fs of file " + Path("gone/x") + " error No such file or directory."));
}

TEST(PackageLocation, PackageOnTmpfsStaysWhereItIs)
{
    if (!privns::IsRoot()) {
        GTEST_SKIP() << "needs root for a private namespace";
    }
    // In the private namespace "/tmp" is a fresh tmpfs.
    EXPECT_EQ(0, privns::Run([] {
        ASSERT_TRUE(privns::MakeDirs("/tmp/usb"));
        ASSERT_TRUE(privns::WriteFile("/tmp/usb/Program.bin", "x"));
        // This path is not the staging path itself, so the 0 from UPDATE_NeedRelocate below has to
        // come from the file system check and not from a comparison of names.
        EXPECT_EQ(1, UPDATE_IsInRamFs("/tmp/usb/Program.bin"));
        EXPECT_EQ(0, UPDATE_NeedRelocate("/tmp/usb/Program.bin"));
    }));
}

} // namespace
