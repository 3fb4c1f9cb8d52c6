// Working files at fixed names in /tmp: what each procedure does with whatever was planted
// under the name (links, FIFOs, directories, read-only files, second names). The names lie
// below a device root of the test's own; links planted there name their targets below it.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "support/device_root.h"
#include "update_workfile.h"

namespace {

constexpr const char* kName = "/tmp/work.bin";
constexpr const char* kVictim = "/var/victim";      // a file outside /tmp
constexpr const char* kNewOutside = "/var/created"; // where a link to nowhere points
constexpr const char* kTwin = "/tmp/twin";          // another name of a planted second name

enum class Kind { None, Own, LinkOut, Dangling, Fifo, Dir, ReadOnly, SecondName, OthersWrite };

struct Planted {
    Kind eKind;
    const char* pszName;
};

constexpr Planted kKinds[] = {
    {Kind::None, "nothing"},        {Kind::Own, "own file"},       {Kind::LinkOut, "link out of /tmp"},
    {Kind::Dangling, "dangling link"}, {Kind::Fifo, "FIFO"},        {Kind::Dir, "directory"},
    {Kind::ReadOnly, "read-only file"}, {Kind::SecondName, "second name of another file"},
    {Kind::OthersWrite, "own file others may write"},
};

// The host path of a device path.
std::string P(const char* pszPath)
{
    return devroot::Path(pszPath);
}

void Plant(Kind eKind)
{
    ASSERT_TRUE(devroot::WriteFile(kVictim, "keep me\n"));
    switch (eKind) {
    case Kind::None:
        break;
    case Kind::Own:
        ASSERT_TRUE(devroot::WriteFile(kName, "old content\n"));
        break;
    case Kind::LinkOut:
        ASSERT_EQ(0, symlink(P(kVictim).c_str(), P(kName).c_str()));
        break;
    case Kind::Dangling:
        ASSERT_EQ(0, symlink(P(kNewOutside).c_str(), P(kName).c_str()));
        break;
    case Kind::Fifo:
        ASSERT_EQ(0, mkfifo(P(kName).c_str(), 0666));
        break;
    case Kind::Dir:
        ASSERT_TRUE(devroot::MakeDirs(std::string(kName) + "/inside"));
        break;
    case Kind::ReadOnly:
        ASSERT_TRUE(devroot::WriteFile(kName, "read only\n", 0444));
        break;
    case Kind::SecondName:
        ASSERT_TRUE(devroot::WriteFile(kTwin, "keep me\n"));
        ASSERT_EQ(0, link(P(kTwin).c_str(), P(kName).c_str()));
        break;
    case Kind::OthersWrite:
        ASSERT_TRUE(devroot::WriteFile(kName, "old content\n"));
        ASSERT_EQ(0, chmod(P(kName).c_str(), 0666));
        break;
    }
}

// Removes what a case planted, by name (nothing here removes by pattern).
void RemovePlanted()
{
    for (const char* pszPath : {"/tmp/work.bin", "/tmp/twin", "/tmp/prog", "/tmp/real", "/var/victim", "/var/created", "/var/link"}) {
        ASSERT_EQ(0, system(("rm -rf '" + P(pszPath) + "'").c_str()));
    }
}

// Nothing outside the name changed.
void ExpectNothingElseTouched()
{
    EXPECT_EQ("keep me\n", devroot::ReadFile(kVictim));
    EXPECT_NE(0, access(P(kNewOutside).c_str(), F_OK));
    if (access(P(kTwin).c_str(), F_OK) == 0) {
        EXPECT_EQ("keep me\n", devroot::ReadFile(kTwin));
    }
}

// The name is now a plain file with one name holding text.
void ExpectFreshFile(const std::string& text)
{
    struct stat st = {};
    ASSERT_EQ(0, lstat(P(kName).c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(1u, st.st_nlink);
    EXPECT_EQ(text, devroot::ReadFile(kName));
}

void WriteText(int iFd, const std::string& text)
{
    ASSERT_EQ(static_cast<ssize_t>(text.size()), write(iFd, text.data(), text.size()));
    ASSERT_EQ(0, close(iFd));
}

// Runs the body with a device root of its own: "/tmp", "/var" and, as the device outside /tmp,
// a "/dev/null" that is a FIFO of the root's own with this process as its reader, so writes to
// it never wait. Nothing here reaches the machine's /dev/null: a fault that changed, replaced or
// removed the device would do so to the stand-in, where the test sees it.
template <typename Body>
void InDeviceRoot(Body&& body)
{
    devroot::DeviceRoot root({"/var", "/dev"});
    ASSERT_EQ(0, mkfifo(P("/dev/null").c_str(), 0666));
    const int iReader = open(P("/dev/null").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(iReader, 0);
    body();
    close(iReader);
}

TEST(WorkFileTest, CreateAndPrepareReplaceAnythingButADirectory)
{
    InDeviceRoot([] {
        for (const Planted& p : kKinds) {
            for (bool bPrepare : {false, true}) {
                SCOPED_TRACE(std::string(p.pszName) + (bPrepare ? ", prepared" : ", created"));
                RemovePlanted();
                Plant(p.eKind);
                int iFd = bPrepare ? UPDATE_PrepareWorkFile(kName, 0640) : UPDATE_CreateWorkFile(kName, 0640);
                if (p.eKind == Kind::Dir) {
                    EXPECT_EQ(-1, iFd);
                    EXPECT_EQ(EISDIR, errno);
                    EXPECT_EQ(0, access((P(kName) + "/inside").c_str(), F_OK)) << "left as it was";
                } else if (bPrepare) {
                    EXPECT_EQ(0, iFd);
                    ExpectFreshFile("");
                } else {
                    ASSERT_GE(iFd, 0);
                    EXPECT_NE(0, fcntl(iFd, F_GETFD) & FD_CLOEXEC);
                    WriteText(iFd, "new\n");
                    ExpectFreshFile("new\n");
                }
                ExpectNothingElseTouched();
            }
        }
    });
}

TEST(WorkFileTest, RewrittenFileKeepsOnlyAFileOfOurs)
{
    InDeviceRoot([] {
        for (const Planted& p : kKinds) {
            SCOPED_TRACE(p.pszName);
            RemovePlanted();
            Plant(p.eKind);
            struct stat stBefore = {};
            (void)lstat(P(kName).c_str(), &stBefore);
            // Another process that opened a file others may write keeps its descriptor.
            const int iHeld = p.eKind == Kind::OthersWrite ? open(P(kName).c_str(), O_WRONLY | O_CLOEXEC) : -1;
            int iFd = UPDATE_OpenWorkFile(kName, O_WRONLY | O_TRUNC, 0644);
            if (p.eKind == Kind::Dir) {
                EXPECT_EQ(-1, iFd);
                EXPECT_EQ(EISDIR, errno);
                continue;
            }
            ASSERT_GE(iFd, 0);
            EXPECT_EQ(0, fcntl(iFd, F_GETFL) & O_NONBLOCK);
            WriteText(iFd, "42");
            if (iHeld >= 0) {
                EXPECT_EQ(5, pwrite(iHeld, "Stat4", 5, 0));
                close(iHeld);
            }
            ExpectFreshFile("42");
            ExpectNothingElseTouched();
            struct stat stAfter = {};
            ASSERT_EQ(0, lstat(P(kName).c_str(), &stAfter));
            if (p.eKind == Kind::Own || p.eKind == Kind::ReadOnly) {
                EXPECT_EQ(stBefore.st_ino, stAfter.st_ino) << "a regular file of ours is rewritten in place";
            }
        }
    });
}

// Names in the device's /tmp that begin with the working file's name and a dot.
std::vector<std::string> TemporaryNames()
{
    std::vector<std::string> names;
    DIR* pstDir = opendir(P("/tmp").c_str());
    if (pstDir == nullptr) {
        ADD_FAILURE() << "cannot list /tmp";
        return names;
    }
    while (const dirent* pstEnt = readdir(pstDir)) {
        if (strncmp(pstEnt->d_name, "work.bin.", 9) == 0) {
            names.emplace_back(pstEnt->d_name);
        }
    }
    closedir(pstDir);
    return names;
}

TEST(WorkFileTest, ReplacedFileTakesTheNameWholeAndLeavesNoTemporaryName)
{
    InDeviceRoot([] {
        const mode_t ulUmask = umask(077);
        for (const Planted& p : kKinds) {
            SCOPED_TRACE(p.pszName);
            RemovePlanted();
            Plant(p.eKind);
            int iRet = UPDATE_ReplaceWorkFile(kName, "42", 2, 0644);
            if (p.eKind == Kind::Dir) {
                EXPECT_EQ(-1, iRet);
                EXPECT_EQ(EISDIR, errno);
                EXPECT_EQ(0, access((P(kName) + "/inside").c_str(), F_OK)) << "left as it was";
            } else {
                EXPECT_EQ(0, iRet);
                ExpectFreshFile("42");
                struct stat st = {};
                ASSERT_EQ(0, lstat(P(kName).c_str(), &st));
                EXPECT_EQ(0644u, st.st_mode & 07777) << "whatever the umask says";
            }
            ExpectNothingElseTouched();
            EXPECT_TRUE(TemporaryNames().empty()) << testing::PrintToString(TemporaryNames());
        }
        umask(ulUmask);
    });
}

TEST(WorkFileTest, ReadOpensNoLinkAndWaitsOnNoFifo)
{
    InDeviceRoot([] {
        for (const Planted& p : kKinds) {
            SCOPED_TRACE(p.pszName);
            RemovePlanted();
            Plant(p.eKind);
            errno = 0;
            int iFd = UPDATE_OpenReadFile(kName);
            switch (p.eKind) {
            case Kind::None:
                EXPECT_EQ(-1, iFd);
                EXPECT_EQ(ENOENT, errno);
                break;
            case Kind::LinkOut:
            case Kind::Dangling:
                EXPECT_EQ(-1, iFd);
                EXPECT_EQ(ELOOP, errno);
                break;
            case Kind::Fifo:
                EXPECT_EQ(-1, iFd);
                EXPECT_EQ(EINVAL, errno);
                break;
            case Kind::Dir: {
                ASSERT_GE(iFd, 0);
                char c = 0;
                EXPECT_EQ(-1, read(iFd, &c, 1)) << "a directory's read fails at once";
                close(iFd);
                break;
            }
            default:
                ASSERT_GE(iFd, 0);
                EXPECT_NE(0, fcntl(iFd, F_GETFD) & FD_CLOEXEC);
                EXPECT_EQ(0, fcntl(iFd, F_GETFL) & O_NONBLOCK);
                close(iFd);
                break;
            }
        }
        // Outside /tmp a link is followed as before.
        ASSERT_EQ(0, symlink(P(kVictim).c_str(), P("/var/link").c_str()));
        int iFd = UPDATE_OpenReadFile("/var/link");
        EXPECT_GE(iFd, 0);
        close(iFd);
    });
}

TEST(WorkFileTest, OutsideTmpNothingIsRemoved)
{
    InDeviceRoot([] {
        // A device is written as it is, and a link outside /tmp is followed.
        for (const char* pszPath : {"/dev/null", "/var/link"}) {
            SCOPED_TRACE(pszPath);
            ASSERT_TRUE(devroot::WriteFile(kVictim, "keep me\n"));
            (void)unlink(P("/var/link").c_str());
            ASSERT_EQ(0, symlink(P(kVictim).c_str(), P("/var/link").c_str()));
            struct stat stBefore = {};
            ASSERT_EQ(0, lstat(P(pszPath).c_str(), &stBefore));
            for (int iFd : {UPDATE_CreateWorkFile(pszPath, 0644), UPDATE_OpenWorkFile(pszPath, O_WRONLY | O_TRUNC, 0644)}) {
                ASSERT_GE(iFd, 0);
                WriteText(iFd, "x");
            }
            EXPECT_EQ(0, UPDATE_ReplaceWorkFile(pszPath, "x", 1, 0644));
            EXPECT_EQ(-1, UPDATE_ClearWorkPath(pszPath));
            struct stat stAfter = {};
            ASSERT_EQ(0, lstat(P(pszPath).c_str(), &stAfter));
            EXPECT_EQ(stBefore.st_ino, stAfter.st_ino);
            EXPECT_EQ(stBefore.st_mode, stAfter.st_mode);
        }
        EXPECT_EQ("x", devroot::ReadFile(kVictim));
    });
}

TEST(WorkFileTest, TreeRemovalTakesDirectoriesButFollowsNoLinkInside)
{
    InDeviceRoot([] {
        ASSERT_TRUE(devroot::WriteFile(kVictim, "keep me\n"));
        ASSERT_EQ(0, system(("cd '" + P("/") + "' && mkdir -p tmp/tree/a/b && echo x > tmp/tree/a/b/f && "
                             "mkfifo tmp/tree/p && ln -s \"$PWD/var\" tmp/tree/a/dirlink && "
                             "ln -s \"$PWD/var/victim\" tmp/tree/filelink").c_str()));
        EXPECT_EQ(0, UPDATE_RemoveWorkTree("/tmp/tree"));
        EXPECT_NE(0, access(P("/tmp/tree").c_str(), F_OK));
        EXPECT_EQ(0, UPDATE_RemoveWorkTree("/tmp/tree")) << "nothing there is no failure";
        EXPECT_EQ("keep me\n", devroot::ReadFile(kVictim));
        EXPECT_EQ(-1, UPDATE_RemoveWorkTree("/var"));
        EXPECT_EQ(EPERM, errno);
    });
}

TEST(WorkFileTest, OnlyAProgramOfOursCountsAsOurs)
{
    InDeviceRoot([] {
        struct Case {
            const char* pszMake; // run in the device's /tmp
            bool bOurs;
            bool bNeedsRoot;
        } const cases[] = {
            {"printf x > prog && chmod 755 prog", true, false},
            {"printf x > prog && chmod 700 prog", true, false},
            {"printf x > prog && chmod 644 prog", false, false},                 // not executable
            {"printf x > prog && chmod 777 prog", false, false},                 // anyone may rewrite it
            {"printf x > prog && chmod 755 prog && chown 1:1 prog", false, true}, // someone else's
            {"printf x > real && chmod 755 real && ln -s real prog", false, false},
            {"printf x > real && chmod 755 real && ln real prog", false, false},
            {"mkdir prog", false, false},
            {"mkfifo prog", false, false},
            {"true", false, false},
            // A program whose copy was cut short (a full /tmp) is not taken for one.
            {"cp /bin/true prog && chmod 755 prog", true, false},
            {"head -c $(($(stat -c %s /bin/true) - 1)) /bin/true > prog && chmod 755 prog", false, false},
            {"head -c $(($(stat -c %s /bin/true) / 2)) /bin/true > prog && chmod 755 prog", false, false},
            {"head -c 10 /bin/true > prog && chmod 755 prog", false, false},
            {": > prog && chmod 755 prog", false, false},
        };
        for (const Case& c : cases) {
            if (c.bNeedsRoot && geteuid() != 0) {
                continue; // only root can give a file to someone else
            }
            SCOPED_TRACE(c.pszMake);
            RemovePlanted();
            ASSERT_EQ(0, system(("cd '" + P("/tmp") + "' && " + c.pszMake).c_str()));
            EXPECT_EQ(c.bOurs, UPDATE_IsOwnProgram("/tmp/prog"));
        }
    });
}

} // namespace
