// The install record (written whole, trusted only from root's own file, taken over by the
// stages of its run, a resume for any other run) and the read-back of a partition against its
// image, on files below a device root of the test's own.
#include "update_context.h"
#include "update_devpath.h"
#include "update_readback.h"
#include "update_resume.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Device paths such as UPDATE_INSTALL_RECORD are absolute; UPDATE_SetDeviceRoot puts them below a
// directory of the test, and Path, Write and Read go to the same place by prefixing m_root.
class ResumeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char szDir[] = "resume-test.XXXXXX"; // in the test's working directory (the build tree)
        ASSERT_NE(nullptr, mkdtemp(szDir));
        char szCwd[PATH_MAX];
        ASSERT_NE(nullptr, getcwd(szCwd, sizeof(szCwd)));
        m_root = std::string(szCwd) + "/" + szDir;
        ASSERT_EQ(0, mkdir((m_root + "/var").c_str(), 0755));
        ASSERT_EQ(0, mkdir((m_root + "/var/runtime").c_str(), 0755));
        // mkdir makes one level at a time, so the parents come first. The mode matters too: a
        // record in a directory others may write to is ignored.
        ASSERT_EQ(0, mkdir((m_root + "/var/runtime/log").c_str(), 0755));
        ASSERT_EQ(0, mkdir((m_root + "/dev").c_str(), 0755));
        UPDATE_SetDeviceRoot(m_root.c_str());
        // The environment outlives a test within the process; a run mark left in it could make a
        // record of an earlier run look like this run's own.
        unsetenv("UPDATE_INSTALL_RUN");
    }
    void TearDown() override
    {
        UPDATE_SetDeviceRoot(nullptr);
        std::string cmd = "rm -rf '" + m_root + "'";
        (void)!system(cmd.c_str());
    }
    std::string Path(const std::string& devPath) const { return m_root + devPath; }
    void Write(const std::string& devPath, const std::string& bytes, mode_t mode = 0644)
    {
        std::ofstream(Path(devPath), std::ios::binary) << bytes;
        chmod(Path(devPath).c_str(), mode);
    }
    std::string Read(const std::string& devPath)
    {
        std::ifstream in(Path(devPath), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static UPDATE_PACKAGE_ID_S Id(const char* pszPub, uint32_t ulCrc)
    {
        UPDATE_PACKAGE_ID_S stId = {};
        snprintf(stId.szInner, sizeof(stId.szInner), "V2.0.2.0");
        snprintf(stId.szPub, sizeof(stId.szPub), "%s", pszPub);
        stId.ulCrc = ulCrc;
        stId.ullSize = 123456;
        return stId;
    }
    std::string m_root;
    UPDATE_RUN_S m_stRun; // the run whose record it is
};

TEST_F(ResumeTest, RecordOfTheRunIsTakenOverAndClearedAnOldOneIsAResume)
{
    const UPDATE_PACKAGE_ID_S stId = Id("A0102P01", 2608022668u);
    // No record: a fresh install, recorded before its first erase.
    EXPECT_FALSE(UPDATE_FindInstall(&m_stRun, &stId));
    ASSERT_EQ(0, UPDATE_BeginInstall(&m_stRun, UPDATE_KIND_ENV | 0x23));
    EXPECT_EQ(0, UPDATE_IsResume(&m_stRun));
    // Clears bit 0 of the kinds left: 0x23 becomes 0x22, with UPDATE_KIND_ENV still set.
    EXPECT_EQ(0, UPDATE_InstallDone(&m_stRun, 0x1));
    UPDATE_INSTALL_RECORD_S stRecord;
    ASSERT_EQ(0, UPDATE_ReadInstallRecord(&stRecord));
    EXPECT_TRUE(UPDATE_SameIdentity(&stRecord.stId, &stId));
    EXPECT_EQ(UPDATE_KIND_ENV | 0x22u, stRecord.ulLeft);
    EXPECT_EQ(std::string::npos, Read(UPDATE_INSTALL_RECORD).find("\n\n")) << Read(UPDATE_INSTALL_RECORD);

    // A stage this run starts finds the record of its own run: it takes it over as it is.
    EXPECT_TRUE(UPDATE_FindInstall(&m_stRun, &stId));
    // The stage's kinds are added to those on record: UPDATE_KIND_ENV | 0x22 joined with 0x23
    // gives UPDATE_KIND_ENV | 0x23. Bit 0, done before, is open again because this stage installs
    // it.
    ASSERT_EQ(0, UPDATE_BeginInstall(&m_stRun, 0x23));
    EXPECT_EQ(0, UPDATE_IsResume(&m_stRun));
    EXPECT_EQ(UPDATE_KIND_ENV | 0x23u, UPDATE_InstallLeft(&m_stRun)) << "the caller's kinds left stay listed";
    // Takes away every kind still listed, which leaves none, and with the last one the record file
    // goes.
    EXPECT_EQ(0, UPDATE_InstallDone(&m_stRun, UPDATE_KIND_ENV | 0x23));
    EXPECT_FALSE(UPDATE_InstallRecorded(&m_stRun));
    EXPECT_NE(0, access(Path(UPDATE_INSTALL_RECORD).c_str(), F_OK)) << "cleared after the last kind";

    // A record some other run left (a cut): this run finishes it, as a resume.
    unsetenv("UPDATE_INSTALL_RUN");
    // With the run mark gone from the environment, the same process counts as another run; that is
    // how the test plays a cut and a new start.
    stRecord = {stId, 0x20, 0};
    ASSERT_EQ(0, UPDATE_WriteInstallRecord(&stRecord));
    EXPECT_TRUE(UPDATE_FindInstall(&m_stRun, &stId));
    ASSERT_EQ(0, UPDATE_BeginInstall(&m_stRun, 0x23));
    EXPECT_EQ(1, UPDATE_IsResume(&m_stRun));
    ASSERT_EQ(0, UPDATE_EndInstall(&m_stRun));

    // Another package: no match, whatever the record holds.
    stRecord = {Id("A0102P01", 1), 0x20, 0};
    ASSERT_EQ(0, UPDATE_WriteInstallRecord(&stRecord));
    EXPECT_FALSE(UPDATE_FindInstall(&m_stRun, &stId));
    // Same checksum with another szPub, after the same szPub with another checksum: either
    // difference alone has to prevent the match.
    stRecord = {Id("A0103P01", 2608022668u), 0x20, 0};
    ASSERT_EQ(0, UPDATE_WriteInstallRecord(&stRecord));
    EXPECT_FALSE(UPDATE_FindInstall(&m_stRun, &stId));
}

TEST_F(ResumeTest, RecordAnotherUserCouldHaveWrittenIsIgnored)
{
    const UPDATE_PACKAGE_ID_S stId = Id("A0102P01", 7);
    UPDATE_INSTALL_RECORD_S stRecord = {stId, 0x23, 0};
    ASSERT_EQ(0, UPDATE_WriteInstallRecord(&stRecord));
    const std::string text = Read(UPDATE_INSTALL_RECORD);
    const std::string file = Path(UPDATE_INSTALL_RECORD);
    struct Case {
        const char* name;
        std::string plant; // shell line; the record's text is in place before it
    } const cases[] = {
        {"writable by the group", "chmod 0660 '" + file + "'"},
        {"writable by all", "chmod 0606 '" + file + "'"},
        {"a second name", "ln '" + file + "' '" + file + ".2'"},
        {"a link to a file of the same text", "mv '" + file + "' '" + file + ".real' && ln -s '" + file + ".real' '" + file + "'"},
        {"in a directory others may write to", "chmod 0777 '" + m_root + "/var/runtime/log'"},
        {"not a record", "echo 'inner V2.0.2.0' > '" + file + "'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes the previous case. The file has to be removed and not just overwritten, since
        // writing would go through a planted link or into the inode that still has a second name.
        std::string reset = "rm -f '" + file + "' '" + file + ".2' '" + file + ".real'; chmod 0755 '" + m_root + "/var/runtime/log'";
        ASSERT_EQ(0, system(reset.c_str()));
        Write(UPDATE_INSTALL_RECORD, text, 0600);
        UPDATE_INSTALL_RECORD_S stRead;
        // The control: the same text, freshly written with mode 0600, is accepted, so the -1 after
        // the plant is due to the plant.
        ASSERT_EQ(0, UPDATE_ReadInstallRecord(&stRead)) << "the record as written is trusted";
        ASSERT_EQ(0, system(c.plant.c_str()));
        EXPECT_EQ(-1, UPDATE_ReadInstallRecord(&stRead));
        EXPECT_FALSE(UPDATE_FindInstall(&m_stRun, &stId));
    }
}

TEST_F(ResumeTest, ReadBackTellsTheImageFromAnErasedOrHalfWrittenPartition)
{
    std::string image(300000, '\0');
    // A pattern that is neither one repeated byte nor erased flash: byte 0 is 0, byte 1 is
    // (2654435761 >> 13) & 0xff = 324027 & 0xff = 187.
    for (size_t i = 0; i < image.size(); i++) {
        image[i] = static_cast<char>((i * 2654435761u) >> 13);
    }
    Write("/pkg", std::string(4096, 'h') + image);
    // The image starts at 4096 in /pkg, behind the filler 'h', so a read-back that compared from
    // the start of the package would fail.
    const UPDATE_IMAGE_REF_S stImage = {"/dev/part", "/pkg", 4096, static_cast<uint32_t>(image.size()), 2, 0};
    const std::string erased(image.size() + 4096, '\xff');
    // A partition that begins with the image but stops or goes on with other bytes counts as
    // UPDATE_PART_EMPTY, like an erased one; UPDATE_PART_OTHER is expected where the very first
    // bytes already differ and are not erased.
    struct Case {
        const char* name;
        std::string flash;
        int iState;
    } const cases[] = {
        {"the image, then erased", image + std::string(4096, '\xff'), UPDATE_PART_HOLDS},
        {"erased", erased, UPDATE_PART_EMPTY},
        {"erased at its start only (an erase cut short)", std::string(131072, '\xff') + erased.substr(131072), UPDATE_PART_EMPTY},
        {"the image's first blocks, then erased", image.substr(0, 200704) + erased.substr(200704), UPDATE_PART_EMPTY},
        {"the image's first page, then other bytes", image.substr(0, 2048) + std::string(image.size(), 'o'), UPDATE_PART_EMPTY},
        {"other content (the old image)", std::string(image.size(), 'o'), UPDATE_PART_OTHER},
        {"shorter than the image", image.substr(0, 200000), UPDATE_PART_EMPTY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Opening for output truncates, so the 200000 bytes of the last case are not followed by
        // the rest of a longer earlier one.
        Write("/dev/part", c.flash);
        EXPECT_EQ(c.iState, UPDATE_ReadBackState(&stImage));
        EXPECT_EQ(c.iState == UPDATE_PART_HOLDS, UPDATE_PartitionHoldsImage(&stImage));
    }
    const UPDATE_IMAGE_REF_S stMissing = {"/dev/none", "/pkg", 4096, static_cast<uint32_t>(image.size()), 2, 0};
    EXPECT_EQ(UPDATE_PART_UNREAD, UPDATE_ReadBackState(&stMissing));
}

} // namespace
