// Working files at fixed names in /tmp: what each procedure does with whatever was planted
// under the name (links, FIFOs, directories, read-only files, second names).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "support/private_ns.h"
#include "update_workfile.h"

namespace {

// The tests plant at and open this one path. It lies directly in /tmp, because the procedures
// treat names there differently from names elsewhere.
constexpr const char* kName = "/tmp/work.bin";
constexpr const char* kVictim = "/var/victim";      // a file outside /tmp
constexpr const char* kNewOutside = "/var/created"; // where a link to nowhere points
constexpr const char* kTwin = "/tmp/twin";          // another name of a planted second name

// A new kind needs a row in kKinds, a case in Plant and a look at each test's branches, which pick
// the expected result by kind.
enum class Kind { None, Own, LinkOut, Dangling, Fifo, Dir, ReadOnly, SecondName };

struct Planted {
    Kind eKind;
    const char* pszName;
};

constexpr Planted kKinds[] = {
    {Kind::None, "nothing"},        {Kind::Own, "own file"},       {Kind::LinkOut, "link out of /tmp"},
    {Kind::Dangling, "dangling link"}, {Kind::Fifo, "FIFO"},        {Kind::Dir, "directory"},
    {Kind::ReadOnly, "read-only file"}, {Kind::SecondName, "second name of another file"},
};

// The names must be free beforehand: symlink, mkfifo and link fail on an existing name, so
// RemovePlanted runs first. A failed ASSERT here leaves only this helper; the calling test carries
// on with the failure recorded.
void Plant(Kind eKind)
{
    // Rewritten for all kinds, even those that do not point at it, so that
    // ExpectNothingElseTouched has a known text to compare.
    ASSERT_TRUE(privns::WriteFile(kVictim, "keep me\n"));
    switch (eKind) {
    case Kind::None:
        break;
    case Kind::Own:
        ASSERT_TRUE(privns::WriteFile(kName, "old content\n"));
        break;
    case Kind::LinkOut:
        ASSERT_EQ(0, symlink(kVictim, kName));
        break;
    case Kind::Dangling:
        // The target is left missing on purpose: an open that followed the link and created the
        // file would make kNewOutside appear.
        ASSERT_EQ(0, symlink(kNewOutside, kName));
        break;
    case Kind::Fifo:
        // Nobody holds the other end, so a plain blocking open of this name would hang the test.
        ASSERT_EQ(0, mkfifo(kName, 0666));
        break;
    case Kind::Dir:
        ASSERT_TRUE(privns::MakeDirs(std::string(kName) + "/inside"));
        break;
    case Kind::ReadOnly:
        // The mode alone does not stop root from writing, so the rewrite test can still expect
        // this file to be opened in place.
        ASSERT_TRUE(privns::WriteFile(kName, "read only\n", 0444));
        break;
    case Kind::SecondName:
        // Both names share one inode with a link count of 2. Writing through kName in place would
        // also change kTwin.
        ASSERT_TRUE(privns::WriteFile(kTwin, "keep me\n"));
        ASSERT_EQ(0, link(kTwin, kName));
        break;
    }
}

// Removes what a case planted, by name: the private /tmp may hold a read-only bind of the
// checkout, so nothing here removes by pattern.
void RemovePlanted()
{
    // With -f a missing name is no error, and rm takes a link itself, not its target. A test that
    // plants under a further name must add it here.
    ASSERT_EQ(0, system("rm -rf /tmp/work.bin /tmp/twin /tmp/prog /tmp/real /var/victim /var/created /var/link"));
}

// Nothing outside the name changed.
void ExpectNothingElseTouched()
{
    EXPECT_EQ("keep me\n", privns::ReadFile(kVictim));
    EXPECT_NE(0, access(kNewOutside, F_OK));
    // The twin exists only for SecondName; for the other kinds there is nothing to compare.
    if (access(kTwin, F_OK) == 0) {
        EXPECT_EQ("keep me\n", privns::ReadFile(kTwin));
    }
}

// The name is now a plain file with one name holding text.
void ExpectFreshFile(const std::string& text)
{
    struct stat st = {};
    // lstat does not follow a link, so a link left at the name fails the regular-file check even
    // if its target is a plain file.
    ASSERT_EQ(0, lstat(kName, &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(1u, st.st_nlink);
    EXPECT_EQ(text, privns::ReadFile(kName));
}

// Takes over the descriptor: it is closed on return and the caller must not use it again. A short
// write counts as a failure.
void WriteText(int iFd, const std::string& text)
{
    ASSERT_EQ(static_cast<ssize_t>(text.size()), write(iFd, text.data(), text.size()));
    ASSERT_EQ(0, close(iFd));
}

template <typename Body>
void InPrivateTmp(Body&& body)
{
    if (!privns::IsRoot()) {
        GTEST_SKIP() << "needs root for a private namespace";
    }
    privns::Options opt;
    // /var is covered as well as /tmp, because the victim and the link targets live there.
    opt.tmpfs = {"/tmp", "/var"};
    EXPECT_EQ(0, privns::Run(body, opt));
}

TEST(WorkFileTest, CreateAndPrepareReplaceAnythingButADirectory)
{
    InPrivateTmp([] {
        for (const Planted& p : kKinds) {
            // The name is planted afresh for each procedure, since the first call already replaces
            // what was there.
            for (bool bPrepare : {false, true}) {
                SCOPED_TRACE(std::string(p.pszName) + (bPrepare ? ", prepared" : ", created"));
                RemovePlanted();
                Plant(p.eKind);
                int iFd = bPrepare ? UPDATE_PrepareWorkFile(kName, 0640) : UPDATE_CreateWorkFile(kName, 0640);
                if (p.eKind == Kind::Dir) {
                    EXPECT_EQ(-1, iFd);
                    EXPECT_EQ(EISDIR, errno);
                    EXPECT_EQ(0, access((std::string(kName) + "/inside").c_str(), F_OK)) << "left as it was";
                } else if (bPrepare) {
                    // The prepare call returns a status of 0, not a descriptor, so there is
                    // nothing to write to or close.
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
    InPrivateTmp([] {
        for (const Planted& p : kKinds) {
            SCOPED_TRACE(p.pszName);
            RemovePlanted();
            Plant(p.eKind);
            // For None the lstat fails and the zeros stay, which is harmless: the inode is
            // compared only for Own and ReadOnly.
            struct stat stBefore = {};
            (void)lstat(kName, &stBefore);
            // The flags carry no O_CREAT, yet None must also yield a descriptor, so creating a
            // missing file is the procedure's own task.
            int iFd = UPDATE_OpenWorkFile(kName, O_WRONLY | O_TRUNC, 0644);
            if (p.eKind == Kind::Dir) {
                EXPECT_EQ(-1, iFd);
                EXPECT_EQ(EISDIR, errno);
                continue;
            }
            ASSERT_GE(iFd, 0);
            // The descriptor must block normally, whatever was done to avoid waiting on a FIFO.
            EXPECT_EQ(0, fcntl(iFd, F_GETFL) & O_NONBLOCK);
            // Shorter than "old content\n", so a file that was not truncated would show a leftover
            // tail.
            WriteText(iFd, "42");
            ExpectFreshFile("42");
            ExpectNothingElseTouched();
            struct stat stAfter = {};
            ASSERT_EQ(0, lstat(kName, &stAfter));
            if (p.eKind == Kind::Own || p.eKind == Kind::ReadOnly) {
                EXPECT_EQ(stBefore.st_ino, stAfter.st_ino) << "a regular file of ours is rewritten in place";
            }
        }
    });
}

TEST(WorkFileTest, ReadOpensNoLinkAndWaitsOnNoFifo)
{
    InPrivateTmp([] {
        for (const Planted& p : kKinds) {
            SCOPED_TRACE(p.pszName);
            RemovePlanted();
            Plant(p.eKind);
            // Cleared so that a value left by planting cannot pass for the error of the open.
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
                // A dangling link gives ELOOP too, not ENOENT, which shows that the target was
                // never looked up.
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
            // Own, ReadOnly and SecondName: reading through a second name is allowed, whereas the
            // writing procedures replace it.
            default:
                ASSERT_GE(iFd, 0);
                EXPECT_NE(0, fcntl(iFd, F_GETFD) & FD_CLOEXEC);
                EXPECT_EQ(0, fcntl(iFd, F_GETFL) & O_NONBLOCK);
                close(iFd);
                break;
            }
        }
        // Outside /tmp a link is followed as before.
        ASSERT_EQ(0, symlink(kVictim, "/var/link"));
        int iFd = UPDATE_OpenReadFile("/var/link");
        EXPECT_GE(iFd, 0);
        close(iFd);
    });
}

TEST(WorkFileTest, OutsideTmpNothingIsRemoved)
{
    InPrivateTmp([] {
        // A device is written as it is, and a link outside /tmp is followed.
        for (const char* pszPath : {"/dev/null", "/var/link"}) {
            SCOPED_TRACE(pszPath);
            ASSERT_TRUE(privns::WriteFile(kVictim, "keep me\n"));
            (void)unlink("/var/link");
            ASSERT_EQ(0, symlink(kVictim, "/var/link"));
            struct stat stBefore = {};
            ASSERT_EQ(0, lstat(pszPath, &stBefore));
            // Both opens run, left to right, before the loop body. Each descriptor then writes "x"
            // at its own offset 0, so the file ends as "x" and not "xx".
            for (int iFd : {UPDATE_CreateWorkFile(pszPath, 0644), UPDATE_OpenWorkFile(pszPath, O_WRONLY | O_TRUNC, 0644)}) {
                ASSERT_GE(iFd, 0);
                WriteText(iFd, "x");
            }
            EXPECT_EQ(-1, UPDATE_ClearWorkPath(pszPath));
            struct stat stAfter = {};
            ASSERT_EQ(0, lstat(pszPath, &stAfter));
            // lstat looked at the path itself, so for the link this shows that the link was
            // neither removed nor replaced.
            EXPECT_EQ(stBefore.st_ino, stAfter.st_ino);
            EXPECT_EQ(stBefore.st_mode, stAfter.st_mode);
        }
        EXPECT_EQ("x", privns::ReadFile(kVictim));
    });
}

TEST(WorkFileTest, TreeRemovalTakesDirectoriesButFollowsNoLinkInside)
{
    InPrivateTmp([] {
        ASSERT_TRUE(privns::WriteFile(kVictim, "keep me\n"));
        // A removal that went down through dirlink would delete the victim in /var.
        ASSERT_EQ(0, system("mkdir -p /tmp/tree/a/b && echo x > /tmp/tree/a/b/f && mkfifo /tmp/tree/p && "
                            "ln -s /var /tmp/tree/a/dirlink && ln -s /var/victim /tmp/tree/filelink"));
        EXPECT_EQ(0, UPDATE_RemoveWorkTree("/tmp/tree"));
        EXPECT_NE(0, access("/tmp/tree", F_OK));
        EXPECT_EQ(0, UPDATE_RemoveWorkTree("/tmp/tree")) << "nothing there is no failure";
        EXPECT_EQ("keep me\n", privns::ReadFile(kVictim));
        // A tree outside /tmp is refused with EPERM, before anything in it is touched.
        EXPECT_EQ(-1, UPDATE_RemoveWorkTree("/var"));
        EXPECT_EQ(EPERM, errno);
    });
}

TEST(WorkFileTest, OnlyAProgramOfOursCountsAsOurs)
{
    InPrivateTmp([] {
        struct Case {
            const char* pszMake;
            bool bOurs;
        } const cases[] = {
            {"printf x > /tmp/prog && chmod 755 /tmp/prog", true},
            {"printf x > /tmp/prog && chmod 700 /tmp/prog", true},
            {"printf x > /tmp/prog && chmod 644 /tmp/prog", false},                   // not executable
            {"printf x > /tmp/prog && chmod 777 /tmp/prog", false},                   // anyone may rewrite it
            {"printf x > /tmp/prog && chmod 755 /tmp/prog && chown 1:1 /tmp/prog", false}, // someone else's
            {"printf x > /tmp/real && chmod 755 /tmp/real && ln -s real /tmp/prog", false},
            {"printf x > /tmp/real && chmod 755 /tmp/real && ln /tmp/real /tmp/prog", false},
            {"mkdir /tmp/prog", false},
            {"mkfifo /tmp/prog", false},
            {"true", false},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.pszMake);
            RemovePlanted();
            ASSERT_EQ(0, system(c.pszMake));
            // A one-byte file passes in the first two rows, so the verdict rests on type, owner,
            // mode and link count, not on content.
            EXPECT_EQ(c.bOurs, UPDATE_IsOwnProgram("/tmp/prog"));
        }
    });
}

} // namespace
