// Signed packages: the verifier of the tool (built here with test keys 1 and 2), fwpack's
// signing, and the openssl recipe that gives the same signature.
#include "update_sign.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sodium.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "fwpack_sign.h"
#include "update_log.h"
#include "update_package.h"
#include "update_pkg_digest.h"
#include "update_pkg_handle.h"
#include "package/package_bytes.h"
#include "update_raii.h"
#include "update_verify.h"

namespace {

using pkgtest::Bytes;
using pkgtest::PutLe32;
using pkgtest::RandomBytes;
using pkgtest::ReadBytes;
using pkgtest::WriteBytes;

const std::string kKeyDir = UPDATE_TEST_KEY_DIR;

std::string Key(int iKey, bool bPublic)
{
    return kKeyDir + "/key" + std::to_string(iKey) + (bPublic ? ".pub.pem" : ".pem");
}

// The checksum covers what follows the head, so the head can state it without changing it. On a
// signed package it runs over the trailers as well, whose fix-up words keep the value the same.
uint32_t BodyCrc(const Bytes& v)
{
    return UPDATE_PkgCrc32(v.data() + UPDATE_PKG_HEAD_SIZE, v.size() - UPDATE_PKG_HEAD_SIZE, 0xFFFFFFFFU);
}

// Where the parts of a test package lie.
struct Layout {
    size_t ulBody;   // first byte of sub-image 0 (a kernel)
    size_t ulTool;   // first byte of the update-tool sub-image (the last one)
};

// A package of ulCount records (the table reaches past byte 4096 from 15 on) with two
// sub-images, a 300 KiB kernel and a 40 KiB update tool, and the checksum in its head.
Bytes MakePackage(uint32_t ulCount, Layout* pstLayout)
{
    const size_t ulTableEnd = UPDATE_PKG_TABLE_OFFSET + static_cast<size_t>(ulCount) * UPDATE_FILE_STRUCT_SIZE;
    // The sub-images start behind whichever ends later, the fixed head or the table. With 9
    // records the table stays inside the head; with 20 it reaches past it and pushes the body
    // back, so part of the table falls under the checksum.
    const size_t ulBody = ulTableEnd > UPDATE_PKG_HEAD_SIZE ? ulTableEnd : UPDATE_PKG_HEAD_SIZE;
    Bytes kernel = RandomBytes(300 * 1024, 1);
    Bytes tool = RandomBytes(40 * 1024, 2);
    Bytes v(ulBody, 0);
    PutLe32(v, UPDATE_PKG_COUNT_OFFSET, ulCount);
    UPDATE_FILE_STRUCT_S stRec{};
    uint8_t aucRaw[UPDATE_FILE_STRUCT_SIZE];
    snprintf(stRec.FileName, sizeof(stRec.FileName), "uImage.bin");
    stRec.FileLength = static_cast<uint32_t>(kernel.size());
    stRec.FileOffset = static_cast<uint32_t>(ulBody);
    // The record is encoded into bytes before it is copied, so the package does not depend on how
    // the compiler lays out the struct.
    UPDATE_EncodeFileStruct(&stRec, aucRaw);
    memcpy(&v[UPDATE_PKG_TABLE_OFFSET], aucRaw, sizeof(aucRaw));
    snprintf(stRec.FileName, sizeof(stRec.FileName), "Update.bin");
    stRec.FileLength = static_cast<uint32_t>(tool.size());
    stRec.FileOffset = static_cast<uint32_t>(ulBody + kernel.size());
    UPDATE_EncodeFileStruct(&stRec, aucRaw);
    // The tool takes the last record, slot 8 of 9 or 19 of 20. The records between it and slot 0
    // stay all zero, so the package has empty slots to step over.
    memcpy(&v[UPDATE_PKG_TABLE_OFFSET + (ulCount - 1) * UPDATE_FILE_STRUCT_SIZE], aucRaw, sizeof(aucRaw));
    memcpy(&v[UPDATE_PKG_COMPAT_OFFSET], "NVR-TEST", 8);
    v.insert(v.end(), kernel.begin(), kernel.end());
    v.insert(v.end(), tool.begin(), tool.end());
    // Needs the finished body, so it comes after both sub-images and the table are in place. The
    // text is copied without a terminator; the zeroed head supplies it.
    std::string strHead = "V1.0.0.2$$R2316P06$" + std::to_string(BodyCrc(v));
    memcpy(&v[0], strHead.data(), strHead.size());
    *pstLayout = Layout{ulBody, ulBody + kernel.size()};
    return v;
}

// Makes the package checksum right again after a change: the trailer's fix-up word absorbs it.
void RestoreCrc(Bytes& v, uint32_t ulTarget)
{
    // The last four bytes have to be the fix-up word of a trailer, as they are overwritten. The
    // checksum is run up to them, and UPDATE_SignCrcFixup then finds the word that carries this
    // state to the target.
    const size_t ulFix = v.size() - 4;
    uint32_t ulState = UPDATE_PkgCrc32(v.data() + UPDATE_PKG_HEAD_SIZE, ulFix - UPDATE_PKG_HEAD_SIZE, 0xFFFFFFFFU);
    UPDATE_SignCrcFixup(ulState, ulTarget, &v[ulFix]);
}

class SignTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char szTemplate[] = "/tmp/signtest.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(szTemplate));
        m_strDir = szTemplate;
        ASSERT_EQ(0, UPDATE_LogOpen((m_strDir + "/update.log").c_str()));
    }
    void TearDown() override
    {
        UPDATE_LogClose();
        ASSERT_EQ(0, system(("rm -rf --one-file-system '" + m_strDir + "'").c_str()));
    }
    std::string Path(const std::string& strName) const { return m_strDir + "/" + strName; }

    // Signs v with key iKey through fwpack's code and returns the signed bytes.
    Bytes Signed(const Bytes& v, int iKey)
    {
        std::string strReason;
        // EXPECT instead of ASSERT, because an ASSERT cannot leave a function that returns a
        // value. A failed signing is reported, and the function then returns whatever out.bin
        // holds.
        EXPECT_TRUE(WriteBytes(Path("in.bin"), v));
        EXPECT_EQ(0, FWPACK_SignPackage(Path("in.bin").c_str(), Path("out.bin").c_str(), Key(iKey, false).c_str(),
                                        nullptr, &strReason))
            << strReason;
        return ReadBytes(Path("out.bin"));
    }

    // The tool's verification of the file, and the log it wrote.
    int Verify(const Bytes& v, std::string* pstrOut)
    {
        EXPECT_TRUE(WriteBytes(Path("pkg.bin"), v));
        // The verdict's log line also goes to standard output, which is captured around the check
        // alone. gtest allows one stdout capture at a time, so a caller of Verify must not hold
        // one open.
        testing::internal::CaptureStdout();
        int iRet = UPDATE_CheckPackageCrc(UPDATE_ParseCrcSumOf(v), Path("pkg.bin").c_str());
        *pstrOut = testing::internal::GetCapturedStdout();
        return iRet;
    }

    static uint32_t UPDATE_ParseCrcSumOf(const Bytes& v)
    {
        std::string strHead(reinterpret_cast<const char*>(v.data()), strnlen(reinterpret_cast<const char*>(v.data()), 256));
        return static_cast<uint32_t>(std::stoul(strHead.substr(strHead.rfind('$') + 1)));
    }

    std::string m_strDir;
};

// Read from the public key file and not from the tool's table, so it can check that table and also
// name key 3, which the table lacks.
std::string Fingerprint(int iKey)
{
    UPDATE_SIGN_KEY_S stKey{};
    uint8_t aucSeed[32];
    bool bPrivate = false;
    std::string strReason;
    EXPECT_EQ(0, FWPACK_ReadKeyFile(Key(iKey, true).c_str(), &stKey, aucSeed, &bPrivate, &strReason)) << strReason;
    char szFpr[UPDATE_SIGN_FPR_SIZE];
    UPDATE_SignFingerprint(stKey.aucId, szFpr);
    return szFpr;
}

TEST(SignFormat, ChecksumFixupReachesAnyTarget)
{
    // Four bytes can carry any 32-bit checksum state to any other, and the pairs here include the
    // extremes and a state equal to its target.
    for (uint32_t ulState : {0x00000000U, 0xFFFFFFFFU, 0x12345678U, 0x80000001U}) {
        for (uint32_t ulTarget : {0x00000000U, 0xFFFFFFFFU, 0x9B73448CU, 0x00000001U}) {
            uint8_t aucFix[4];
            UPDATE_SignCrcFixup(ulState, ulTarget, aucFix);
            // The third argument continues a checksum from a given state, so running the four
            // bytes from ulState has to end at ulTarget.
            EXPECT_EQ(ulTarget, UPDATE_PkgCrc32(aucFix, 4, ulState)) << std::hex << ulState << " -> " << ulTarget;
        }
    }
}

TEST(SignFormat, BuiltInKeysAreTheTestKeysOneAndTwo)
{
    ASSERT_TRUE(UPDATE_SignRequired());
    ASSERT_EQ(2U, UPDATE_TrustedKeyCount());
    char szFpr[UPDATE_SIGN_FPR_SIZE];
    UPDATE_SignFingerprint(UPDATE_TrustedKeys()[0].aucId, szFpr);
    EXPECT_EQ(Fingerprint(1), szFpr);
    UPDATE_SignFingerprint(UPDATE_TrustedKeys()[1].aucId, szFpr);
    EXPECT_EQ(Fingerprint(2), szFpr);
}

TEST(SignFormat, PublicKeyTextsThatAreNoEd25519KeyAreRefused)
{
    const std::string strGood = ReadBytes(Key(1, true)).empty() ? "" : [] {
        Bytes v = ReadBytes(Key(1, true));
        return std::string(v.begin(), v.end());
    }();
    ASSERT_FALSE(strGood.empty());
    UPDATE_SIGN_KEY_S stKey{};
    EXPECT_EQ(0, UPDATE_SignParsePublicPem(strGood, &stKey));
    Bytes vPriv = ReadBytes(Key(1, false));
    // The closing marker is 24 characters, so cutting 40 also takes part of the base64 text. The
    // new marker makes the result well formed outside but short of key bytes.
    std::string strCut = strGood.substr(0, strGood.size() - 40) + "\n-----END PUBLIC KEY-----\n";
    std::string strJunk = strGood;
    // Index 30 lies past the 27 characters of the first line, in the base64 text, where '*' is not
    // a valid character.
    strJunk[30] = '*';
    for (const std::string& strBad : {std::string(vPriv.begin(), vPriv.end()), strCut, strJunk, std::string()}) {
        EXPECT_EQ(-1, UPDATE_SignParsePublicPem(strBad, &stKey)) << strBad;
    }
}

// Each package is verified as the tool verifies it before running or writing anything of it.
struct VerifyCase {
    const char* pszName;
    int iKey;         // 0: unsigned
    uint32_t ulCount; // table records
    enum Tamper { NONE, BODY, HEAD, TOOL, BOARDS, SIGNATURE, TRAILER_CUT } eTamper;
    int iExpected;
    // A text with "key " in it gets the fingerprint of iKey appended by the test, because the
    // fingerprint is known only once the key file is read.
    const char* pszLog; // expected in the log line
};

class SignVerifyTable : public SignTest, public ::testing::WithParamInterface<VerifyCase> {};

TEST_P(SignVerifyTable, AcceptsOnlyUntouchedPackagesOfBuiltInKeys)
{
    const VerifyCase& c = GetParam();
    Layout stAt{};
    Bytes v = MakePackage(c.ulCount, &stAt);
    const uint32_t ulCrc = BodyCrc(v);
    if (c.iKey != 0) {
        v = Signed(v, c.iKey);
        ASSERT_EQ(ulCrc, BodyCrc(v)) << "signing keeps the checksum the head states";
    }
    switch (c.eTamper) {
    case VerifyCase::NONE:
        break;
    case VerifyCase::BODY:
        v[stAt.ulBody + 1000] ^= 0x01;
        break;
    case VerifyCase::HEAD:
        // The head lies outside the checksum, so it is the signature that has to catch this byte.
        v[1] ^= 0x01; // the inner version
        break;
    case VerifyCase::TOOL:
        v[stAt.ulTool + 7] ^= 0x80;
        break;
    case VerifyCase::BOARDS:
        v[UPDATE_PKG_COMPAT_OFFSET] = 'X';
        break;
    case VerifyCase::SIGNATURE:
        v[v.size() - UPDATE_SIGN_TRAILER_SIZE + UPDATE_SIGN_SIG_POS + 5] ^= 0x10;
        break;
    case VerifyCase::TRAILER_CUT:
        // With one byte gone, the last UPDATE_SIGN_TRAILER_SIZE bytes no longer begin at the
        // trailer's magic, so the package reads as unsigned rather than as badly signed.
        v.resize(v.size() - 1);
        break;
    }
    // A changed body would otherwise upset the checksum too, and a refusal would not show that the
    // signature caught it. The cut package is left out because its last four bytes are no longer
    // the fix-up word.
    if (c.eTamper != VerifyCase::NONE && c.eTamper != VerifyCase::TRAILER_CUT) {
        RestoreCrc(v, ulCrc);
        ASSERT_EQ(ulCrc, BodyCrc(v)) << "the tampered package carries a valid checksum";
    }
    std::string strLog;
    EXPECT_EQ(c.iExpected, Verify(v, &strLog));
    std::string strWant = c.pszLog;
    if (c.iKey != 0 && strWant.find("key ") != std::string::npos) {
        strWant += Fingerprint(c.iKey);
    }
    EXPECT_NE(std::string::npos, strLog.find(strWant)) << strLog;
}

// Keys 1 and 2 are built in, key 3 is not, and key 0 leaves the package unsigned. The case names
// become part of the test names, where gtest takes only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Packages, SignVerifyTable,
    ::testing::Values(VerifyCase{"key1", 1, 9, VerifyCase::NONE, 0, "package signature good, key "},
                      VerifyCase{"key2", 2, 9, VerifyCase::NONE, 0, "package signature good, key "},
                      VerifyCase{"key1_table_past_head", 1, 20, VerifyCase::NONE, 0, "package signature good, key "},
                      VerifyCase{"unknown_key", 3, 9, VerifyCase::NONE, -1, "refused: unknown key, key "},
                      VerifyCase{"unsigned", 0, 9, VerifyCase::NONE, -1, "refused: no signature"},
                      VerifyCase{"body_byte", 1, 9, VerifyCase::BODY, -1, "refused: bad signature, key "},
                      VerifyCase{"version_head", 1, 9, VerifyCase::HEAD, -1, "refused: bad signature, key "},
                      VerifyCase{"tool_slot", 1, 9, VerifyCase::TOOL, -1, "refused: bad signature, key "},
                      VerifyCase{"board_list", 2, 9, VerifyCase::BOARDS, -1, "refused: bad signature, key "},
                      VerifyCase{"table_past_head_tool", 2, 20, VerifyCase::TOOL, -1, "refused: bad signature, key "},
                      VerifyCase{"signature_byte", 1, 9, VerifyCase::SIGNATURE, -1, "refused: bad signature, key "},
                      VerifyCase{"trailer_cut", 1, 9, VerifyCase::TRAILER_CUT, -1, "refused: no signature"}),
    [](const ::testing::TestParamInfo<VerifyCase>& info) { return std::string(info.param.pszName); });

TEST_F(SignTest, SubImageReachingIntoTheTrailerIsRefusedThoughSigned)
{
    // A sub-image that ends past the signed part would write the trailer's bytes: the signer
    // refuses to sign it, and the verifier refuses it even when the signature is right.
    Layout stAt{};
    Bytes v = MakePackage(9, &stAt);
    // Record 8 is the tool's. Its 40960 bytes are the last of the file, so a length of 40970
    // reaches 10 bytes past the end. The record lies in the head, so the body's checksum still
    // matches the one stated.
    PutLe32(v, UPDATE_PKG_TABLE_OFFSET + 8 * UPDATE_FILE_STRUCT_SIZE + UPDATE_FILE_LENGTH_POS,
            static_cast<uint32_t>(v.size() - stAt.ulTool + 10));
    std::string strReason;
    ASSERT_TRUE(WriteBytes(Path("in.bin"), v));
    EXPECT_EQ(-1, FWPACK_SignPackage(Path("in.bin").c_str(), Path("out.bin").c_str(), Key(1, false).c_str(), nullptr,
                                     &strReason));
    EXPECT_NE(std::string::npos, strReason.find("truncated package")) << strReason;

    // Signed as a signing service would, bypassing the signer's checks.
    UPDATE_SIGN_KEY_S stKey{};
    uint8_t aucSeed[32];
    bool bPrivate = false;
    ASSERT_EQ(0, FWPACK_ReadKeyFile(Key(1, false).c_str(), &stKey, aucSeed, &bPrivate, &strReason));
    UPDATE_SIGN_HASH_S stHash;
    uint8_t aucDigest[UPDATE_SIGN_DIGEST_SIZE];
    UPDATE_SignHashInit(&stHash);
    // The digest runs over the whole package, head included, as it stands before the trailer is
    // added.
    UPDATE_SignHashUpdate(&stHash, v.data(), v.size());
    UPDATE_SignHashFinal(&stHash, aucDigest);
    uint8_t aucStatement[UPDATE_SIGN_STATEMENT_SIZE];
    // The signature is made over this statement, which holds the key's id beside the digest, and
    // not over the package itself.
    UPDATE_SignStatement(stKey.aucId, aucDigest, aucStatement);
    std::string strStatement = Path("statement.bin");
    ASSERT_TRUE(WriteBytes(strStatement, Bytes(aucStatement, aucStatement + sizeof(aucStatement))));
    std::string strCmd = std::string(UPDATE_OPENSSL) + " pkeyutl -sign -rawin -inkey '" + Key(1, false) + "' -in '" +
                         strStatement + "' -out '" + Path("sig.bin") + "'";
    ASSERT_EQ(0, system(strCmd.c_str()));
    Bytes vSig = ReadBytes(Path("sig.bin"));
    ASSERT_EQ(UPDATE_SIGN_SIG_SIZE, vSig.size());
    // Taken before the trailer goes on, since this is the value the head states and the fix-up has
    // to bring back.
    const uint32_t ulCrc = BodyCrc(v);
    v.insert(v.end(), UPDATE_SIGN_MAGIC, UPDATE_SIGN_MAGIC + UPDATE_SIGN_MAGIC_SIZE);
    v.insert(v.end(), stKey.aucId, stKey.aucId + UPDATE_SIGN_KEY_ID_SIZE);
    v.insert(v.end(), vSig.begin(), vSig.end());
    v.insert(v.end(), 4, 0);
    RestoreCrc(v, ulCrc);
    std::string strLog;
    // With the trailer appended, the 10 extra bytes do exist in the file, but they belong to the
    // trailer. A check against the file size alone would let the sub-image pass.
    EXPECT_EQ(-1, Verify(v, &strLog));
    EXPECT_NE(std::string::npos, strLog.find("a sub-image reaches past the signed part")) << strLog;
}

TEST_F(SignTest, SignerRefusesWhatCannotBeSignedAndLeavesNoOutput)
{
    Layout stAt{};
    Bytes vGood = MakePackage(9, &stAt);
    Bytes vBadCrc = vGood;
    vBadCrc[stAt.ulBody] ^= 1;
    Bytes vShort(UPDATE_PKG_HEAD_SIZE - 1, 0);
    Bytes vNoTable = vGood;
    PutLe32(vNoTable, UPDATE_PKG_COUNT_OFFSET, 0);
    Bytes vSigned = Signed(vGood, 1);
    // The PEM markers are right, but sixteen base64 characters make twelve bytes, fewer than the
    // 32 of an Ed25519 key.
    const std::string strNotKey = "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA\n-----END PUBLIC KEY-----\n";
    ASSERT_TRUE(WriteBytes(Path("notakey.pem"), Bytes(strNotKey.begin(), strNotKey.end())));
    struct {
        const Bytes* pv;
        std::string strKey;
        const char* pszReason;
    } astCases[] = {
        {&vBadCrc, Key(1, false), "checksum mismatch"},
        {&vShort, Key(1, false), "a package to sign has at least"},
        {&vNoTable, Key(1, false), "no sub-image table"},
        {&vSigned, Key(1, false), "already signed by key"},
        {&vGood, Key(1, true), "a public key signs nothing"},
        {&vGood, Path("notakey.pem"), "not an Ed25519 key"},
    };
    for (const auto& c : astCases) {
        ASSERT_TRUE(WriteBytes(Path("in.bin"), *c.pv));
        // Signed left an out.bin behind. Without the unlink the last check could not tell an old
        // output from one made by the refused call.
        unlink(Path("out.bin").c_str());
        std::string strReason;
        EXPECT_EQ(-1, FWPACK_SignPackage(Path("in.bin").c_str(), Path("out.bin").c_str(), c.strKey.c_str(), nullptr,
                                         &strReason));
        EXPECT_NE(std::string::npos, strReason.find(c.pszReason)) << strReason;
        EXPECT_NE(0, access(Path("out.bin").c_str(), F_OK));
    }
}

// The verification of the tools already on devices: the last record only, over every byte
// before it, with every sub-image before it.
int OldToolVerify(const Bytes& v)
{
    if (v.size() < UPDATE_PKG_HEAD_SIZE + UPDATE_SIGN_TRAILER_SIZE) {
        return -1;
    }
    UPDATE_SIGN_TRAILER_S stTrailer;
    if (UPDATE_SignParseTrailer(&v[v.size() - UPDATE_SIGN_TRAILER_SIZE], &stTrailer) != 1) {
        return -1;
    }
    UPDATE_SIGN_HASH_S stHash;
    uint8_t aucDigest[UPDATE_SIGN_DIGEST_SIZE];
    UPDATE_SignHashInit(&stHash);
    // Hashes everything in front of the last record, earlier signature records included. That is
    // why a later signature can be checked without knowing the earlier ones.
    UPDATE_SignHashUpdate(&stHash, v.data(), v.size() - UPDATE_SIGN_TRAILER_SIZE);
    UPDATE_SignHashFinal(&stHash, aucDigest);
    const UPDATE_SIGN_KEY_S* pstKey = nullptr;
    return UPDATE_SignCheck(&stTrailer, aucDigest, UPDATE_TrustedKeys(), UPDATE_TrustedKeyCount(), &pstKey) ==
                   UPDATE_SIGN_OK
               ? 0
               : -1;
}

TEST_F(SignTest, StackedSignaturesVerifyWhenOneIsByABuiltInKey)
{
    // Key 4: a second key the tool does not know, made here.
    std::string strCmd = std::string(UPDATE_OPENSSL) + " genpkey -algorithm ed25519 -out '" + Path("key4.pem") +
                         "' 2>/dev/null && " + UPDATE_OPENSSL + " pkey -in '" + Path("key4.pem") + "' -pubout -out '" +
                         Path("key4.pub.pem") + "'";
    ASSERT_EQ(0, system(strCmd.c_str()));
    // Key 4 exists only in the test's directory, so Fingerprint and Signed, which look in the key
    // directory, cannot serve here; the two lambdas choose the file by number.
    auto fpr = [&](int iKey) {
        UPDATE_SIGN_KEY_S stKey{};
        uint8_t aucSeed[32];
        bool bPrivate = false;
        std::string strReason;
        const std::string strFile = iKey == 4 ? Path("key4.pub.pem") : Key(iKey, true);
        EXPECT_EQ(0, FWPACK_ReadKeyFile(strFile.c_str(), &stKey, aucSeed, &bPrivate, &strReason)) << strReason;
        char szFpr[UPDATE_SIGN_FPR_SIZE];
        UPDATE_SignFingerprint(stKey.aucId, szFpr);
        return std::string(szFpr);
    };
    auto sign = [&](const Bytes& v, int iKey) {
        std::string strReason;
        EXPECT_TRUE(WriteBytes(Path("in.bin"), v));
        const std::string strKey = iKey == 4 ? Path("key4.pem") : Key(iKey, false);
        EXPECT_EQ(0, FWPACK_SignPackage(Path("in.bin").c_str(), Path("out.bin").c_str(), strKey.c_str(), nullptr,
                                        &strReason))
            << strReason;
        return ReadBytes(Path("out.bin"));
    };
    Layout stAt{};
    const Bytes vPlain = MakePackage(9, &stAt);
    const uint32_t ulCrc = BodyCrc(vPlain);
    // The last record's signature spoiled (its fix-up keeps the checksum).
    auto spoilLast = [&](Bytes v) {
        v[v.size() - UPDATE_SIGN_TRAILER_SIZE + UPDATE_SIGN_SIG_POS + 9] ^= 0x04;
        RestoreCrc(v, ulCrc);
        return v;
    };
    // The expected lines for two untrusted keys run from signature 2 to signature 1: the records
    // are tried from the end of the file backwards. One good signature by a built-in key is
    // enough, wherever it stands.
    struct {
        const char* pszName;
        Bytes v;
        int iExpected;
        int iOldTool;                       // the verdict of a tool reading the last record only
        std::vector<std::string> vecLog;    // in the log, in this order
    } astCases[] = {
        {"unknown then trusted", sign(sign(vPlain, 3), 1), 0, 0,
         {"package signature good, key " + fpr(1) + " (signature 2 of 2)."}},
        {"trusted then unknown", sign(sign(vPlain, 2), 3), 0, -1,
         {"package signature good, key " + fpr(2) + " (signature 1 of 2)."}},
        {"two untrusted", sign(sign(vPlain, 3), 4), -1, -1,
         {"package signature refused: unknown key, key " + fpr(4) + " (signature 2 of 2).",
          "package signature refused: unknown key, key " + fpr(3) + " (signature 1 of 2)."}},
        {"bad then trusted", sign(spoilLast(sign(vPlain, 2)), 1), 0, 0,
         {"package signature good, key " + fpr(1) + " (signature 2 of 2)."}},
        {"trusted then bad", spoilLast(sign(sign(vPlain, 1), 2)), 0, -1,
         {"package signature good, key " + fpr(1) + " (signature 1 of 2)."}},
        {"three, the first trusted", sign(sign(sign(vPlain, 1), 3), 4), 0, -1,
         {"package signature good, key " + fpr(1) + " (signature 1 of 3)."}},
    };
    for (const auto& c : astCases) {
        SCOPED_TRACE(c.pszName);
        EXPECT_EQ(ulCrc, BodyCrc(c.v)) << "every signature keeps the checksum the head states";
        std::string strLog;
        EXPECT_EQ(c.iExpected, Verify(c.v, &strLog));
        size_t ulAt = 0;
        for (const std::string& strLine : c.vecLog) {
            // The search goes on from the previous match, which enforces the order. Once a line is
            // missing, ulAt is npos and the lines after it fail too.
            ulAt = strLog.find(strLine, ulAt);
            EXPECT_NE(std::string::npos, ulAt) << strLine << "\n" << strLog;
        }
        EXPECT_EQ(c.iOldTool, OldToolVerify(c.v));
        // The unsigned package is the start of the signed one: a tool without keys reads the
        // same sub-images.
        EXPECT_TRUE(std::equal(vPlain.begin(), vPlain.end(), c.v.begin()));

        // fwpack verify --key names the signature that matched.
        ASSERT_TRUE(WriteBytes(Path("check.bin"), c.v));
        testing::internal::CaptureStdout();
        int iRet = FWPACK_VerifySignature(Path("check.bin").c_str(), {Key(1, true), Key(2, true)});
        std::string strOut = testing::internal::GetCapturedStdout();
        EXPECT_EQ(c.iExpected == 0 ? 0 : 1, iRet) << strOut;
        if (c.iExpected == 0) {
            EXPECT_NE(std::string::npos, strOut.find(" ok, key ")) << strOut;
            // The last nine characters of "(signature 2 of 2)." are " 2 of 2)." and the first six
            // of them " 2 of ". The comparison thus checks which signature matched, not how many
            // there are.
            EXPECT_NE(std::string::npos, strOut.find(c.vecLog[0].substr(c.vecLog[0].size() - 9, 6))) << strOut;
        }
    }
    // Signing once more with a key that signed already gains nothing and is refused.
    std::string strReason;
    ASSERT_TRUE(WriteBytes(Path("in.bin"), astCases[0].v));
    // Key 3 made the first record of this package and key 1 the last, so the search for an earlier
    // signature has to look past the last record.
    EXPECT_EQ(-1, FWPACK_SignPackage(Path("in.bin").c_str(), Path("out2.bin").c_str(), Key(3, false).c_str(), nullptr,
                                     &strReason));
    EXPECT_NE(std::string::npos, strReason.find("already signed by key " + fpr(3))) << strReason;
}

void WantKernelAndTool(void*, const UPDATE_FILE_STRUCT_S*, uint32_t, UPDATE_PKG_WANT_S* pstWant)
{
    // 1 | 256 = 257: the kernel in slot 0 and the tool in slot 8, the last of nine records.
    pstWant->ullSlots = (1ULL << 0) | (1ULL << 8);
}

TEST_F(SignTest, StackedSignaturesKeepTheOneDigestBlockTheDeviceChecks)
{
    Layout stAt{};
    const Bytes vPlain = MakePackage(9, &stAt);
    const uint32_t ulCrc = BodyCrc(vPlain);
    // Signed by a key the tool does not know, then by a built-in one: the second signature is one
    // record more, the digest block stays before the first record.
    const Bytes vOnce = Signed(vPlain, 3);
    const Bytes vTwice = Signed(vOnce, 1);
    ASSERT_EQ(vOnce.size() + UPDATE_SIGN_TRAILER_SIZE, vTwice.size());
    EXPECT_TRUE(std::equal(vOnce.begin(), vOnce.end(), vTwice.begin()));
    EXPECT_EQ(ulCrc, BodyCrc(vTwice));

    ASSERT_TRUE(WriteBytes(Path("twice.bin"), vTwice));
    UniqueFd fd(open(Path("twice.bin").c_str(), O_RDONLY | O_CLOEXEC));
    UPDATE_DIGEST_BLOCK_S stBlock{};
    ASSERT_EQ(1, FWPACK_DigestsOf(fd.get(), &stBlock)) << "fwpack info finds the block behind both records";
    // Two entries for nine records: the block lists the sub-images that exist and leaves out the
    // empty slots.
    ASSERT_EQ(2u, stBlock.ulCount);
    UPDATE_SIGN_HASH_S stHash;
    uint8_t aucKernel[UPDATE_SIGN_DIGEST_SIZE];
    UPDATE_SignHashInit(&stHash);
    UPDATE_SignHashUpdate(&stHash, vPlain.data() + stAt.ulBody, stAt.ulTool - stAt.ulBody);
    UPDATE_SignHashFinal(&stHash, aucKernel);
    const UPDATE_DIGEST_ENTRY_S* pstKernel = UPDATE_DigestFind(&stBlock, 0);
    ASSERT_NE(nullptr, pstKernel);
    EXPECT_EQ(0, memcmp(aucKernel, pstKernel->aucDigest, sizeof(aucKernel)));

    // The device reads the block there, checks it against the table and accepts the package by
    // its second signature.
    {
        UPDATE_PKG_S stPkg;
        ASSERT_EQ(0, UPDATE_PkgRead(&stPkg, Path("twice.bin").c_str(), WantKernelAndTool, nullptr));
        // Set by the read, so the block has already been found here; whether it agrees with the
        // table is for UPDATE_PkgVerify to say, as the wrong block below shows.
        EXPECT_EQ(1, stPkg.iDigests);
        EXPECT_EQ(0, UPDATE_PkgVerify(&stPkg, ulCrc));
        EXPECT_GE(UPDATE_PkgImage(&stPkg, 0), 0);
    }

    // A block that disagrees with the table (signed so by both keys) refuses the package: the
    // device does not take the block for missing because two records stand behind it.
    ASSERT_TRUE(WriteBytes(Path("plain.bin"), vPlain));
    std::string strIn = Path("plain.bin");
    std::string strDigested = Path("digested.bin");
    char* apszDigest[] = {strIn.data(), strDigested.data(), nullptr};
    ASSERT_EQ(0, FWPACK_CmdDigest(2, apszDigest));
    Bytes vWrong = ReadBytes(strDigested);
    // Digesting appends the block to the package, so the block starts at vPlain.size() and the
    // growth is its size.
    const size_t ulBlock = vWrong.size() - vPlain.size();
    // Four bytes into the first entry goes the length 307201, where the table has 307200 for the
    // kernel.
    PutLe32(vWrong, vPlain.size() + UPDATE_DIGEST_HEAD_SIZE + 4, static_cast<uint32_t>(stAt.ulTool - stAt.ulBody + 1));
    ASSERT_GT(ulBlock, UPDATE_DIGEST_HEAD_SIZE + 8);
    // Signed after the change, so both signatures cover the wrong block and the refusal cannot be
    // put down to them.
    const Bytes vWrongTwice = Signed(Signed(vWrong, 3), 1);
    std::string strLog;
    ASSERT_TRUE(WriteBytes(Path("wrong.bin"), vWrongTwice));
    testing::internal::CaptureStdout();
    {
        UPDATE_PKG_S stPkg;
        ASSERT_EQ(0, UPDATE_PkgRead(&stPkg, Path("wrong.bin").c_str(), WantKernelAndTool, nullptr));
        EXPECT_EQ(-1, UPDATE_PkgVerify(&stPkg, ulCrc));
        EXPECT_EQ(-1, UPDATE_PkgImage(&stPkg, 0));
    }
    strLog = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, strLog.find("its digest block does not match sub image 0.")) << strLog;
}

TEST_F(SignTest, VerifyRefusesKeysNoDeviceCanBeBuiltWith)
{
    // The kinds the configure step refuses are bad input here too (exit 2), with the reason.
    auto pemOf = [](Bytes vDer) {
        // Twelve fixed bytes go in front of the 32 of the key. The 44 bytes become 60 base64
        // characters, which fit into szB64 with their terminator.
        vDer.insert(vDer.begin(), {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00});
        char szB64[128];
        sodium_bin2base64(szB64, sizeof(szB64), vDer.data(), vDer.size(), sodium_base64_VARIANT_ORIGINAL);
        std::string strPem = std::string("-----BEGIN PUBLIC KEY-----\n") + szB64 + "\n-----END PUBLIC KEY-----\n";
        return Bytes(strPem.begin(), strPem.end());
    };
    Bytes vSmall(32, 0);
    vSmall[0] = 1; // the neutral point
    Bytes vNonCanonical(32, 0xff);
    // The value is stored with the lowest byte first, so 0xed stands at index 0 and the top byte
    // 0x7f at 31. It equals the field's prime, while a canonical coordinate is below it.
    vNonCanonical[0] = 0xed; // y = 2^255 - 19
    vNonCanonical[31] = 0x7f;
    ASSERT_TRUE(WriteBytes(Path("small.pem"), pemOf(vSmall)));
    ASSERT_TRUE(WriteBytes(Path("noncanon.pem"), pemOf(vNonCanonical)));
    const std::string strOpenssl = UPDATE_OPENSSL;
    ASSERT_EQ(0, system((strOpenssl + " genpkey -algorithm rsa -pkeyopt rsa_keygen_bits:1024 2>/dev/null | " + strOpenssl +
                         " pkey -pubout -out '" + Path("rsa.pem") + "'").c_str()));
    ASSERT_EQ(0, system((strOpenssl + " genpkey -algorithm ec -pkeyopt ec_paramgen_curve:P-256 2>/dev/null | " +
                         strOpenssl + " pkey -pubout -out '" + Path("ec.pem") + "'").c_str()));
    Layout stAt{};
    // The package itself is good and signed by key 1, so what goes wrong below is due to the
    // second key in the list.
    ASSERT_TRUE(WriteBytes(Path("pkg.bin"), Signed(MakePackage(9, &stAt), 1)));
    struct {
        std::string strKey;
        const char* pszReason;
    } const astCases[] = {
        {Path("rsa.pem"), "an RSA key, not an Ed25519 one; make an Ed25519 key with: openssl genpkey"},
        {Path("ec.pem"), "an EC key, not an Ed25519 one"},
        {Key(1, false), "a private key; verify takes the public key"},
        {Path("small.pem"), "an Ed25519 key whose point no signature can match"},
        {Path("noncanon.pem"), "an Ed25519 key whose point no signature can match"},
        {Path("missing.pem"), "No such file or directory"},
        {Path("."), "Is a directory"},
    };
    for (const auto& c : astCases) {
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        // Key 1 would match, yet one unusable key in the list makes the whole call return 2, apart
        // from the 1 that stands for no matching signature.
        EXPECT_EQ(2, FWPACK_VerifySignature(Path("pkg.bin").c_str(), {Key(1, true), c.strKey})) << c.strKey;
        testing::internal::GetCapturedStdout();
        std::string strErr = testing::internal::GetCapturedStderr();
        EXPECT_NE(std::string::npos, strErr.find(c.strKey + ": " )) << strErr;
        EXPECT_NE(std::string::npos, strErr.find(c.pszReason)) << strErr;
    }
}

TEST_F(SignTest, OpensslRecipeGivesTheSignatureOfFwpackSign)
{
    // The commands of the README, as a signing service without fwpack runs them.
    Layout stAt{};
    Bytes v = MakePackage(9, &stAt);
    Bytes vSigned = Signed(v, 2);
    ASSERT_TRUE(WriteBytes(Path("Program.bin"), v));
    // fwpack digest Program.bin Program-d.bin: the signed part ends with the digest block.
    std::string strIn = Path("Program.bin");
    std::string strDigested = Path("Program-d.bin");
    char* apszDigest[] = {strIn.data(), strDigested.data(), nullptr};
    ASSERT_EQ(0, FWPACK_CmdDigest(2, apszDigest));
    // The shell function sends each openssl of the recipe to UPDATE_OPENSSL, and set -e stops at a
    // failing command. The key id is the first 8 bytes of the SHA-256 of the raw public key; with
    // the 8 characters of UPDSIG01 and the 32-byte digest the statement is 48 bytes.
    std::string strScript = "set -e; cd '" + m_strDir + "'; openssl() { '" + UPDATE_OPENSSL + "' \"$@\"; }\n" +
                            "KEY='" + Key(2, false) + "'\n" +
                            "openssl pkey -in \"$KEY\" -pubout -outform DER | tail -c 32 | "
                            "openssl dgst -sha256 -binary | head -c 8 > keyid.bin\n"
                            "{ printf 'UPDSIG01'; cat keyid.bin; openssl dgst -sha256 -binary Program-d.bin; } "
                            "> statement.bin\n"
                            "openssl pkeyutl -sign -rawin -inkey \"$KEY\" -in statement.bin -out Program.sig\n";
    ASSERT_EQ(0, system(strScript.c_str()));
    Bytes vSig = ReadBytes(Path("Program.sig"));
    ASSERT_EQ(UPDATE_SIGN_SIG_SIZE, vSig.size());
    Bytes vFwpackSig(vSigned.end() - UPDATE_SIGN_TRAILER_SIZE + UPDATE_SIGN_SIG_POS,
                     vSigned.end() - UPDATE_SIGN_TRAILER_SIZE + UPDATE_SIGN_SIG_POS + UPDATE_SIGN_SIG_SIZE);
    // Ed25519 signing is deterministic: the same key and statement give the same 64 bytes, so the
    // two can be compared directly.
    EXPECT_EQ(vFwpackSig, vSig);

    // Attached with the public key, the file is the one fwpack sign makes.
    std::string strReason;
    // With a signature file as the fourth argument the public key is enough: nothing is signed,
    // the given signature is attached. Calls that pass nullptr there need the private key.
    ASSERT_EQ(0, FWPACK_SignPackage(Path("Program-d.bin").c_str(), Path("attached.bin").c_str(), Key(2, true).c_str(),
                                    Path("Program.sig").c_str(), &strReason))
        << strReason;
    EXPECT_EQ(vSigned, ReadBytes(Path("attached.bin")));
    // A signature of another key does not attach.
    EXPECT_EQ(-1, FWPACK_SignPackage(Path("Program-d.bin").c_str(), Path("other.bin").c_str(), Key(1, true).c_str(),
                                     Path("Program.sig").c_str(), &strReason));
}

} // namespace
