// CRC engines: the package checksum (CRC-32/MPEG-2 form, MSB first) and the standard CRC-32,
// each as a byte-wise table, a braided portable engine and a carry-less multiply engine.
#include "update_crc.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "update_pkg_io.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define UPDATE_CRC_HAVE_X86 1
#endif
// ARMv8 cores have the 64-bit carry-less multiply in both states: AArch64, and AArch32 with
// the hard-float ABI that the board's 32-bit system uses.
#if defined(__aarch64__) || (defined(__arm__) && defined(__ARM_PCS_VFP))
#include <arm_neon.h>
#include <sys/auxv.h>
#define UPDATE_CRC_HAVE_ARM 1
#endif

namespace {

using pkgio::LoadBe32;
using pkgio::LoadLe32;

// ---------------------------------------------------------------------------------------------
// CRC tables and the portable engines.

constexpr uint32_t CRC_POLY = 0x04C11DB7U;
constexpr uint32_t CRC_POLY_REFLECTED = 0xEDB88320U;
constexpr int CRC_SLICES = 16;

struct CrcTables {
    uint32_t aulMsb[CRC_SLICES][256]; // package checksum, MSB first
    uint32_t aulLsb[CRC_SLICES][256]; // standard CRC-32, reflected
};

constexpr CrcTables BuildTables()
{
    CrcTables stT{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t ulMsb = i << 24;
        uint32_t ulLsb = i;
        for (int k = 0; k < 8; ++k) {
            ulMsb = (ulMsb & 0x80000000U) != 0 ? (ulMsb << 1) ^ CRC_POLY : ulMsb << 1;
            ulLsb = (ulLsb & 1U) != 0 ? (ulLsb >> 1) ^ CRC_POLY_REFLECTED : ulLsb >> 1;
        }
        stT.aulMsb[0][i] = ulMsb;
        stT.aulLsb[0][i] = ulLsb;
    }
    for (int s = 1; s < CRC_SLICES; ++s) {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t ulMsb = stT.aulMsb[s - 1][i];
            stT.aulMsb[s][i] = (ulMsb << 8) ^ stT.aulMsb[0][ulMsb >> 24];
            uint32_t ulLsb = stT.aulLsb[s - 1][i];
            stT.aulLsb[s][i] = (ulLsb >> 8) ^ stT.aulLsb[0][ulLsb & 0xFFU];
        }
    }
    return stT;
}

constexpr CrcTables g_stCrcTables = BuildTables();
static_assert(g_stCrcTables.aulMsb[0][1] == 0x04C11DB7U);
static_assert(g_stCrcTables.aulLsb[0][1] == 0x77073096U);

uint32_t PkgCrcBytewise(const uint8_t* p, size_t ulLen, uint32_t ulCrc)
{
    const auto& T = g_stCrcTables.aulMsb[0];
    while (ulLen-- != 0) {
        ulCrc = (ulCrc << 8) ^ T[(ulCrc >> 24) ^ *p++];
    }
    return ulCrc;
}

uint32_t StdCrcBytewise(const uint8_t* p, size_t ulLen, uint32_t ulCrc)
{
    const auto& T = g_stCrcTables.aulLsb[0];
    while (ulLen-- != 0) {
        ulCrc = T[(ulCrc ^ *p++) & 0xFFU] ^ (ulCrc >> 8);
    }
    return ulCrc;
}

// Byte k (0 first) of the message in a word loaded big-endian (MSB-first form) or
// little-endian (reflected form).
template <bool MSB, typename W>
constexpr uint32_t MsgByte(W w, int k)
{
    constexpr int TOP = static_cast<int>(sizeof(W)) * 8 - 8;
    return static_cast<uint32_t>(MSB ? (w >> (TOP - 8 * k)) : (w >> (8 * k))) & 0xFFU;
}

template <bool MSB>
inline uint32_t Load32(const uint8_t* p)
{
    return MSB ? LoadBe32(p) : LoadLe32(p);
}

// Sixteen bytes per step: every byte goes through its own table, so the steps do not wait
// on each other. Byte loads keep it independent of alignment and byte order.
template <bool MSB>
uint32_t CrcSliced(const uint8_t* p, size_t ulLen, uint32_t ulCrc)
{
    const auto& T = MSB ? g_stCrcTables.aulMsb : g_stCrcTables.aulLsb;
    while (ulLen >= 16) {
        uint32_t a = ulCrc ^ Load32<MSB>(p);
        uint32_t b = Load32<MSB>(p + 4);
        uint32_t c = Load32<MSB>(p + 8);
        uint32_t d = Load32<MSB>(p + 12);
        ulCrc = T[15][MsgByte<MSB>(a, 0)] ^ T[14][MsgByte<MSB>(a, 1)] ^ T[13][MsgByte<MSB>(a, 2)] ^
                T[12][MsgByte<MSB>(a, 3)] ^ T[11][MsgByte<MSB>(b, 0)] ^ T[10][MsgByte<MSB>(b, 1)] ^
                T[9][MsgByte<MSB>(b, 2)] ^ T[8][MsgByte<MSB>(b, 3)] ^ T[7][MsgByte<MSB>(c, 0)] ^
                T[6][MsgByte<MSB>(c, 1)] ^ T[5][MsgByte<MSB>(c, 2)] ^ T[4][MsgByte<MSB>(c, 3)] ^
                T[3][MsgByte<MSB>(d, 0)] ^ T[2][MsgByte<MSB>(d, 1)] ^ T[1][MsgByte<MSB>(d, 2)] ^
                T[0][MsgByte<MSB>(d, 3)];
        p += 16;
        ulLen -= 16;
    }
    return MSB ? PkgCrcBytewise(p, ulLen, ulCrc) : StdCrcBytewise(p, ulLen, ulCrc);
}

// Braided: five independent lanes of 8-byte words, so that the table lookups of one lane do
// not wait on another. Each lane's bytes are advanced past the other lanes' words as if those
// were zero; the lanes are merged over the last block, where the data is taken word by word.
constexpr int BRAID_LANES = 5;
constexpr size_t BRAID_BLOCK = size_t{BRAID_LANES} * 8;

struct BraidTables {
    // Byte j of a word, then 7-j + 8*(lanes-1) zero bytes. The MSB-first entries are stored
    // byte-swapped, so that a lane register lines up with a little-endian word load.
    uint32_t aulMsbSwapped[8][256];
    uint32_t aulLsb[8][256];
};

constexpr BraidTables BuildBraidTables()
{
    BraidTables stB{};
    const auto& T0 = g_stCrcTables.aulMsb[0];
    const auto& R0 = g_stCrcTables.aulLsb[0];
    for (uint32_t b = 0; b < 256; ++b) {
        uint32_t ulMsb = T0[b];
        uint32_t ulLsb = R0[b];
        for (int z = 0; z < 8 * (BRAID_LANES - 1); ++z) {
            ulMsb = (ulMsb << 8) ^ T0[ulMsb >> 24];
            ulLsb = (ulLsb >> 8) ^ R0[ulLsb & 0xFFU];
        }
        for (int j = 7; j >= 0; --j) {
            stB.aulMsbSwapped[j][b] = __builtin_bswap32(ulMsb);
            stB.aulLsb[j][b] = ulLsb;
            ulMsb = (ulMsb << 8) ^ T0[ulMsb >> 24];
            ulLsb = (ulLsb >> 8) ^ R0[ulLsb & 0xFFU];
        }
    }
    return stB;
}

constexpr BraidTables g_stBraid = BuildBraidTables();

inline uint64_t LoadBe64(const uint8_t* p)
{
    uint64_t ullV;
    memcpy(&ullV, p, sizeof(ullV));
    if constexpr (std::endian::native == std::endian::little) {
        ullV = __builtin_bswap64(ullV);
    }
    return ullV;
}

inline uint64_t LoadLe64(const uint8_t* p)
{
    uint64_t ullV;
    memcpy(&ullV, p, sizeof(ullV));
    if constexpr (std::endian::native == std::endian::big) {
        ullV = __builtin_bswap64(ullV);
    }
    return ullV;
}

// Lane step: the MSB-first lanes are kept byte-swapped, so both forms take the bytes of a
// little-endian word load in the same order.
template <bool MSB>
inline uint32_t BraidStep(uint64_t w)
{
    const auto& B = MSB ? g_stBraid.aulMsbSwapped : g_stBraid.aulLsb;
    return B[0][w & 0xFFU] ^ B[1][(w >> 8) & 0xFFU] ^ B[2][(w >> 16) & 0xFFU] ^ B[3][(w >> 24) & 0xFFU] ^
           B[4][(w >> 32) & 0xFFU] ^ B[5][(w >> 40) & 0xFFU] ^ B[6][(w >> 48) & 0xFFU] ^ B[7][w >> 56];
}

// The 8 message bytes of w (loaded in the form's byte order) from a zero register.
template <bool MSB>
inline uint32_t WordStep(uint64_t w)
{
    const auto& T = MSB ? g_stCrcTables.aulMsb : g_stCrcTables.aulLsb;
    return T[7][MsgByte<MSB>(w, 0)] ^ T[6][MsgByte<MSB>(w, 1)] ^ T[5][MsgByte<MSB>(w, 2)] ^
           T[4][MsgByte<MSB>(w, 3)] ^ T[3][MsgByte<MSB>(w, 4)] ^ T[2][MsgByte<MSB>(w, 5)] ^
           T[1][MsgByte<MSB>(w, 6)] ^ T[0][MsgByte<MSB>(w, 7)];
}

// One 8-byte word of the last block with a lane's register value merged into its first bytes.
template <bool MSB>
inline uint32_t MergeWord(const uint8_t* q, uint32_t ulReg)
{
    if constexpr (MSB) {
        return WordStep<true>(LoadBe64(q) ^ (static_cast<uint64_t>(ulReg) << 32));
    } else {
        return WordStep<false>(LoadLe64(q) ^ ulReg);
    }
}

template <bool MSB>
uint32_t CrcBraid(const uint8_t* p, size_t ulLen, uint32_t ulCrc)
{
    while (ulLen != 0 && (reinterpret_cast<uintptr_t>(p) & 7U) != 0) {
        ulCrc = MSB ? PkgCrcBytewise(p, 1, ulCrc) : StdCrcBytewise(p, 1, ulCrc);
        ++p;
        --ulLen;
    }
    size_t ulBlocks = ulLen / BRAID_BLOCK;
    if (ulBlocks != 0) {
        ulLen -= ulBlocks * BRAID_BLOCK;
        uint32_t c0 = MSB ? __builtin_bswap32(ulCrc) : ulCrc, c1 = 0, c2 = 0, c3 = 0, c4 = 0;
        while (--ulBlocks != 0) {
            uint64_t w0 = LoadLe64(p) ^ c0;
            uint64_t w1 = LoadLe64(p + 8) ^ c1;
            uint64_t w2 = LoadLe64(p + 16) ^ c2;
            uint64_t w3 = LoadLe64(p + 24) ^ c3;
            uint64_t w4 = LoadLe64(p + 32) ^ c4;
            p += BRAID_BLOCK;
            c0 = BraidStep<MSB>(w0);
            c1 = BraidStep<MSB>(w1);
            c2 = BraidStep<MSB>(w2);
            c3 = BraidStep<MSB>(w3);
            c4 = BraidStep<MSB>(w4);
        }
        if constexpr (MSB) {
            c0 = __builtin_bswap32(c0);
            c1 = __builtin_bswap32(c1);
            c2 = __builtin_bswap32(c2);
            c3 = __builtin_bswap32(c3);
            c4 = __builtin_bswap32(c4);
        }
        uint32_t ulComb = MergeWord<MSB>(p, c0);
        ulComb = MergeWord<MSB>(p + 8, c1 ^ ulComb);
        ulComb = MergeWord<MSB>(p + 16, c2 ^ ulComb);
        ulComb = MergeWord<MSB>(p + 24, c3 ^ ulComb);
        ulComb = MergeWord<MSB>(p + 32, c4 ^ ulComb);
        p += BRAID_BLOCK;
        ulCrc = ulComb;
    }
    return CrcSliced<MSB>(p, ulLen, ulCrc);
}

#if defined(__arm__) && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
// 32-bit ARM (the board's ARMv7): the 64-bit lanes above cost a register pair each and spill.
// Four bytes per step instead, read as one aligned little-endian word, each byte through its
// own table; the MSB-first register is kept byte-swapped against byte-swapped tables, so that
// neither form swaps a word. A byte's table offset is taken as (word shifted) & 0x3FC, which
// ARM does in one instruction when the mask sits in a register (hidden from constant folding).
#define UPDATE_CRC_WORD32 1

struct Word32Tables {
    uint32_t aulMsbSwapped[4][256];
};

constexpr Word32Tables BuildWord32Tables()
{
    Word32Tables stW{};
    for (int s = 0; s < 4; ++s) {
        for (int i = 0; i < 256; ++i) {
            stW.aulMsbSwapped[s][i] = __builtin_bswap32(g_stCrcTables.aulMsb[s][i]);
        }
    }
    return stW;
}

constexpr Word32Tables g_stWord32 = BuildWord32Tables();

inline uint32_t TableAt(const uint32_t* pTable, uint32_t ulOffset)
{
    uint32_t ulV;
    memcpy(&ulV, reinterpret_cast<const uint8_t*>(pTable) + ulOffset, sizeof(ulV));
    return ulV;
}

template <bool MSB>
uint32_t CrcWord32(const uint8_t* p, size_t ulLen, uint32_t ulCrc)
{
    while (ulLen != 0 && (reinterpret_cast<uintptr_t>(p) & 3U) != 0) {
        ulCrc = MSB ? PkgCrcBytewise(p, 1, ulCrc) : StdCrcBytewise(p, 1, ulCrc);
        ++p;
        --ulLen;
    }
    const auto& T = MSB ? g_stWord32.aulMsbSwapped : g_stCrcTables.aulLsb;
    const uint32_t* pT0 = T[0];
    const uint32_t* pT1 = T[1];
    const uint32_t* pT2 = T[2];
    const uint32_t* pT3 = T[3];
    uint32_t ulMask = 0x3FCU;
    __asm__("" : "+r"(ulMask));
    uint32_t ulReg = MSB ? __builtin_bswap32(ulCrc) : ulCrc;
    auto step = [&](const uint8_t* q) {
        uint32_t w;
        memcpy(&w, __builtin_assume_aligned(q, 4), sizeof(w));
        w ^= ulReg;
        ulReg = TableAt(pT3, (w << 2) & ulMask) ^ TableAt(pT2, (w >> 6) & ulMask) ^
                TableAt(pT1, (w >> 14) & ulMask) ^ TableAt(pT0, (w >> 22) & ulMask);
    };
    while (ulLen >= 16) {
        step(p);
        step(p + 4);
        step(p + 8);
        step(p + 12);
        p += 16;
        ulLen -= 16;
    }
    while (ulLen >= 4) {
        step(p);
        p += 4;
        ulLen -= 4;
    }
    ulCrc = MSB ? __builtin_bswap32(ulReg) : ulReg;
    return MSB ? PkgCrcBytewise(p, ulLen, ulCrc) : StdCrcBytewise(p, ulLen, ulCrc);
}
#endif

uint32_t PkgCrcBraid(const uint8_t* p, size_t ulLen, uint32_t ulCrc)
{
#if defined(UPDATE_CRC_WORD32)
    return CrcWord32<true>(p, ulLen, ulCrc);
#else
    return CrcBraid<true>(p, ulLen, ulCrc);
#endif
}

uint32_t StdCrcBraid(const uint8_t* p, size_t ulLen, uint32_t ulCrc)
{
#if defined(UPDATE_CRC_WORD32)
    return CrcWord32<false>(p, ulLen, ulCrc);
#else
    return CrcBraid<false>(p, ulLen, ulCrc);
#endif
}

// ---------------------------------------------------------------------------------------------
// Folding constants for the carry-less multiply engines.
//
// Sixteen-byte blocks are kept as 128-bit polynomials. Moving a block D bits further on is a
// multiplication by x^D; with the block split in halves H*x^64 + L this becomes
// H*(x^(D+64) mod P) + L*(x^D mod P), two 64x32-bit carry-less products. When all blocks are
// folded into one, its remainder is taken by running the table engine over its 16 bytes.

constexpr uint64_t CRC_POLY_FULL = 0x104C11DB7ULL;

constexpr uint32_t XPowModP(uint32_t ulExp)
{
    uint64_t ullR = 1; // x^0
    for (uint32_t i = 0; i < ulExp; ++i) {
        ullR <<= 1;
        if ((ullR & 0x100000000ULL) != 0) {
            ullR ^= CRC_POLY_FULL;
        }
    }
    return static_cast<uint32_t>(ullR);
}

constexpr uint32_t BitReverse32(uint32_t ulV)
{
    uint32_t ulR = 0;
    for (int i = 0; i < 32; ++i) {
        ulR = (ulR << 1) | ((ulV >> i) & 1U);
    }
    return ulR;
}

// MSB-first form: the remainder itself, bit d holding the coefficient of x^d.
constexpr uint64_t MsbConst(uint32_t ulExp)
{
    return XPowModP(ulExp);
}

// Reflected form: the product of two reflected 64-bit halves lands one bit short of the
// reflected 128-bit form, so the constant carries x^(E-1) mod P times x, mirrored into the
// upper word.
constexpr uint64_t LsbConst(uint32_t ulExp)
{
    return static_cast<uint64_t>(BitReverse32(XPowModP(ulExp - 1))) << 32;
}

struct FoldConsts {
    uint64_t ullFold4Hi, ullFold4Lo; // 512 bits on
    uint64_t ullFold1Hi, ullFold1Lo; // 128 bits on
};

constexpr FoldConsts g_stMsbFold{MsbConst(576), MsbConst(512), MsbConst(192), MsbConst(128)};
constexpr FoldConsts g_stLsbFold{LsbConst(576), LsbConst(512), LsbConst(192), LsbConst(128)};

constexpr size_t CRC_FOLD_MIN = 64;
using CrcFnTail = uint32_t (*)(const uint8_t*, size_t, uint32_t);

#if defined(UPDATE_CRC_HAVE_X86)

#define UPDATE_CRC_TARGET __attribute__((target("pclmul,ssse3,sse4.1")))

UPDATE_CRC_TARGET inline __m128i FoldX86(__m128i vAcc, __m128i vK)
{
    // vK: low lane = constant for the high half, high lane = constant for the low half.
    return _mm_xor_si128(_mm_clmulepi64_si128(vAcc, vK, 0x01), _mm_clmulepi64_si128(vAcc, vK, 0x10));
}

UPDATE_CRC_TARGET inline __m128i FoldLsbX86(__m128i vAcc, __m128i vK)
{
    // Reflected: the low lane holds the high-degree half.
    return _mm_xor_si128(_mm_clmulepi64_si128(vAcc, vK, 0x00), _mm_clmulepi64_si128(vAcc, vK, 0x11));
}

template <bool MSB>
UPDATE_CRC_TARGET inline __m128i LoadX86(const uint8_t* q)
{
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    if constexpr (MSB) {
        v = _mm_shuffle_epi8(v, _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0));
    }
    return v;
}

template <bool MSB>
UPDATE_CRC_TARGET inline __m128i FoldAnyX86(__m128i vAcc, __m128i vK)
{
    if constexpr (MSB) {
        return FoldX86(vAcc, vK);
    } else {
        return FoldLsbX86(vAcc, vK);
    }
}

// Low lane: constant for the half that moves further (x^(D+64)), high lane: for x^D.
UPDATE_CRC_TARGET inline __m128i ConstX86(uint64_t ullHi, uint64_t ullLo)
{
    return _mm_set_epi64x(static_cast<long long>(ullLo), static_cast<long long>(ullHi));
}

// Folds the blocks from p on into vAcc, 16 bytes at a time, then takes the remainder of the
// folded block by running the table engine over its 16 bytes, and the tail after it.
template <bool MSB>
UPDATE_CRC_TARGET uint32_t FinishX86(__m128i vAcc, const uint8_t* p, size_t ulLen)
{
    const FoldConsts& stK = MSB ? g_stMsbFold : g_stLsbFold;
    const __m128i vK1 = ConstX86(stK.ullFold1Hi, stK.ullFold1Lo);
    while (ulLen >= 16) {
        vAcc = _mm_xor_si128(FoldAnyX86<MSB>(vAcc, vK1), LoadX86<MSB>(p));
        p += 16;
        ulLen -= 16;
    }
    alignas(16) uint8_t aucRest[16];
    if constexpr (MSB) {
        vAcc = _mm_shuffle_epi8(vAcc, _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0));
    }
    _mm_store_si128(reinterpret_cast<__m128i*>(aucRest), vAcc);
    CrcFnTail pfnTail = CrcSliced<MSB>;
    return pfnTail(p, ulLen, pfnTail(aucRest, sizeof(aucRest), 0));
}

// Four 16-byte accumulators, 64 bytes per step.
template <bool MSB>
UPDATE_CRC_TARGET uint32_t CrcPclmul(const uint8_t* p, size_t ulLen, uint32_t ulCrc)
{
    if (ulLen < CRC_FOLD_MIN) {
        return CrcSliced<MSB>(p, ulLen, ulCrc);
    }
    const FoldConsts& stK = MSB ? g_stMsbFold : g_stLsbFold;
    const __m128i vK4 = ConstX86(stK.ullFold4Hi, stK.ullFold4Lo);
    const __m128i vK1 = ConstX86(stK.ullFold1Hi, stK.ullFold1Lo);
    // The running value enters the first 32 message bits.
    const __m128i vInit = MSB ? _mm_set_epi32(static_cast<int>(ulCrc), 0, 0, 0)
                              : _mm_cvtsi32_si128(static_cast<int>(ulCrc));
    __m128i x0 = _mm_xor_si128(LoadX86<MSB>(p), vInit);
    __m128i x1 = LoadX86<MSB>(p + 16);
    __m128i x2 = LoadX86<MSB>(p + 32);
    __m128i x3 = LoadX86<MSB>(p + 48);
    p += 64;
    ulLen -= 64;
    while (ulLen >= 64) {
        x0 = _mm_xor_si128(FoldAnyX86<MSB>(x0, vK4), LoadX86<MSB>(p));
        x1 = _mm_xor_si128(FoldAnyX86<MSB>(x1, vK4), LoadX86<MSB>(p + 16));
        x2 = _mm_xor_si128(FoldAnyX86<MSB>(x2, vK4), LoadX86<MSB>(p + 32));
        x3 = _mm_xor_si128(FoldAnyX86<MSB>(x3, vK4), LoadX86<MSB>(p + 48));
        p += 64;
        ulLen -= 64;
    }
    x1 = _mm_xor_si128(FoldAnyX86<MSB>(x0, vK1), x1);
    x2 = _mm_xor_si128(FoldAnyX86<MSB>(x1, vK1), x2);
    x3 = _mm_xor_si128(FoldAnyX86<MSB>(x2, vK1), x3);
    return FinishX86<MSB>(x3, p, ulLen);
}

uint32_t PkgCrcPclmul(const uint8_t* p, size_t ulLen, uint32_t ulCrc)
{
    return CrcPclmul<true>(p, ulLen, ulCrc);
}

uint32_t StdCrcPclmul(const uint8_t* p, size_t ulLen, uint32_t ulCrc)
{
    return CrcPclmul<false>(p, ulLen, ulCrc);
}

// The same folding on 32-byte registers (two blocks per register, two multiplies per
// instruction): four registers, 128 bytes per step.
#define UPDATE_CRC_TARGET_WIDE __attribute__((target("avx2,vpclmulqdq,pclmul,ssse3,sse4.1")))

constexpr size_t CRC_WIDE_MIN = 256;

struct WideConsts {
    uint64_t ullHi, ullLo; // 1024 bits on
};
constexpr WideConsts g_stMsbWide{MsbConst(1088), MsbConst(1024)};
constexpr WideConsts g_stLsbWide{LsbConst(1088), LsbConst(1024)};

template <bool MSB>
UPDATE_CRC_TARGET_WIDE inline __m256i LoadWide(const uint8_t* q)
{
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
    if constexpr (MSB) {
        v = _mm256_shuffle_epi8(v, _mm256_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 15, 14,
                                                     13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0));
    }
    return v;
}

template <bool MSB>
UPDATE_CRC_TARGET_WIDE inline __m256i FoldWide(__m256i vAcc, __m256i vK)
{
    if constexpr (MSB) {
        return _mm256_xor_si256(_mm256_clmulepi64_epi128(vAcc, vK, 0x01), _mm256_clmulepi64_epi128(vAcc, vK, 0x10));
    } else {
        return _mm256_xor_si256(_mm256_clmulepi64_epi128(vAcc, vK, 0x00), _mm256_clmulepi64_epi128(vAcc, vK, 0x11));
    }
}

template <bool MSB>
UPDATE_CRC_TARGET_WIDE uint32_t CrcVpclmul(const uint8_t* p, size_t ulLen, uint32_t ulCrc)
{
    if (ulLen < CRC_WIDE_MIN) {
        return CrcPclmul<MSB>(p, ulLen, ulCrc);
    }
    const WideConsts& stW = MSB ? g_stMsbWide : g_stLsbWide;
    const FoldConsts& stK = MSB ? g_stMsbFold : g_stLsbFold;
    const __m256i vK8 = _mm256_set_epi64x(static_cast<long long>(stW.ullLo), static_cast<long long>(stW.ullHi),
                                          static_cast<long long>(stW.ullLo), static_cast<long long>(stW.ullHi));
    const __m128i vInit = MSB ? _mm_set_epi32(static_cast<int>(ulCrc), 0, 0, 0)
                              : _mm_cvtsi32_si128(static_cast<int>(ulCrc));
    __m256i y0 = _mm256_xor_si256(LoadWide<MSB>(p), _mm256_zextsi128_si256(vInit));
    __m256i y1 = LoadWide<MSB>(p + 32);
    __m256i y2 = LoadWide<MSB>(p + 64);
    __m256i y3 = LoadWide<MSB>(p + 96);
    p += 128;
    ulLen -= 128;
    while (ulLen >= 128) {
        y0 = _mm256_xor_si256(FoldWide<MSB>(y0, vK8), LoadWide<MSB>(p));
        y1 = _mm256_xor_si256(FoldWide<MSB>(y1, vK8), LoadWide<MSB>(p + 32));
        y2 = _mm256_xor_si256(FoldWide<MSB>(y2, vK8), LoadWide<MSB>(p + 64));
        y3 = _mm256_xor_si256(FoldWide<MSB>(y3, vK8), LoadWide<MSB>(p + 96));
        p += 128;
        ulLen -= 128;
    }
    // Eight blocks in message order (the low half of a register comes first): fold them into one.
    const __m128i vK1 = ConstX86(stK.ullFold1Hi, stK.ullFold1Lo);
    __m128i ax[8] = {_mm256_castsi256_si128(y0), _mm256_extracti128_si256(y0, 1),
                     _mm256_castsi256_si128(y1), _mm256_extracti128_si256(y1, 1),
                     _mm256_castsi256_si128(y2), _mm256_extracti128_si256(y2, 1),
                     _mm256_castsi256_si128(y3), _mm256_extracti128_si256(y3, 1)};
    __m128i vAcc = ax[0];
    for (int i = 1; i < 8; ++i) {
        vAcc = _mm_xor_si128(FoldAnyX86<MSB>(vAcc, vK1), ax[i]);
    }
    return FinishX86<MSB>(vAcc, p, ulLen);
}

uint32_t PkgCrcVpclmul(const uint8_t* p, size_t ulLen, uint32_t ulCrc)
{
    return CrcVpclmul<true>(p, ulLen, ulCrc);
}

uint32_t StdCrcVpclmul(const uint8_t* p, size_t ulLen, uint32_t ulCrc)
{
    return CrcVpclmul<false>(p, ulLen, ulCrc);
}

bool SelectFast(CrcFnTail* ppfnPkg, CrcFnTail* ppfnStd, const char** ppszName)
{
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("pclmul") || !__builtin_cpu_supports("ssse3") || !__builtin_cpu_supports("sse4.1")) {
        return false;
    }
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("vpclmulqdq")) {
        *ppfnPkg = PkgCrcVpclmul;
        *ppfnStd = StdCrcVpclmul;
        *ppszName = "vpclmul";
    } else {
        *ppfnPkg = PkgCrcPclmul;
        *ppfnStd = StdCrcPclmul;
        *ppszName = "pclmul";
    }
    return true;
}

#elif defined(UPDATE_CRC_HAVE_ARM)

#if defined(__aarch64__)
#define UPDATE_CRC_TARGET __attribute__((target("+crypto")))
#else
#define UPDATE_CRC_TARGET __attribute__((target("fpu=crypto-neon-fp-armv8")))
#endif

UPDATE_CRC_TARGET inline uint64x2_t Clmul(uint64_t a, uint64_t b)
{
    return vreinterpretq_u64_p128(vmull_p64(static_cast<poly64_t>(a), static_cast<poly64_t>(b)));
}

// Same folding as the x86 engine; lane 0 is the low 64 bits. The high-degree half of a block
// sits in lane 1 in the MSB-first form and in lane 0 in the reflected form.
template <bool MSB>
UPDATE_CRC_TARGET inline uint64x2_t FoldArm(uint64x2_t vAcc, uint64_t ullHi, uint64_t ullLo)
{
    constexpr int HI = MSB ? 1 : 0;
    return veorq_u64(Clmul(vgetq_lane_u64(vAcc, HI), ullHi), Clmul(vgetq_lane_u64(vAcc, 1 - HI), ullLo));
}

UPDATE_CRC_TARGET inline uint64x2_t LoadMsbArm(const uint8_t* q)
{
    uint8x16_t v = vrev64q_u8(vld1q_u8(q));
    uint64x2_t w = vreinterpretq_u64_u8(v);
    return vcombine_u64(vget_high_u64(w), vget_low_u64(w));
}

template <bool MSB>
UPDATE_CRC_TARGET inline uint64x2_t LoadArm(const uint8_t* q)
{
    if constexpr (MSB) {
        return LoadMsbArm(q);
    } else {
        return vreinterpretq_u64_u8(vld1q_u8(q));
    }
}

// Four 16-byte accumulators, 64 bytes per step, then 16 bytes per step; the remainder of the
// folded block is taken by running the table engine over its 16 bytes, and the tail after it.
template <bool MSB>
UPDATE_CRC_TARGET uint32_t CrcPmull(const uint8_t* p, size_t ulLen, uint32_t ulCrc)
{
    const CrcFnTail pfnTail = CrcSliced<MSB>;
    if (ulLen < CRC_FOLD_MIN) {
        return pfnTail(p, ulLen, ulCrc);
    }
    const FoldConsts& stK = MSB ? g_stMsbFold : g_stLsbFold;
    // The running value enters the first 32 message bits.
    const uint64x2_t vInit = MSB ? vcombine_u64(vcreate_u64(0), vcreate_u64(static_cast<uint64_t>(ulCrc) << 32))
                                 : vcombine_u64(vcreate_u64(ulCrc), vcreate_u64(0));
    uint64x2_t x0 = veorq_u64(LoadArm<MSB>(p), vInit);
    uint64x2_t x1 = LoadArm<MSB>(p + 16);
    uint64x2_t x2 = LoadArm<MSB>(p + 32);
    uint64x2_t x3 = LoadArm<MSB>(p + 48);
    p += 64;
    ulLen -= 64;
    while (ulLen >= 64) {
        x0 = veorq_u64(FoldArm<MSB>(x0, stK.ullFold4Hi, stK.ullFold4Lo), LoadArm<MSB>(p));
        x1 = veorq_u64(FoldArm<MSB>(x1, stK.ullFold4Hi, stK.ullFold4Lo), LoadArm<MSB>(p + 16));
        x2 = veorq_u64(FoldArm<MSB>(x2, stK.ullFold4Hi, stK.ullFold4Lo), LoadArm<MSB>(p + 32));
        x3 = veorq_u64(FoldArm<MSB>(x3, stK.ullFold4Hi, stK.ullFold4Lo), LoadArm<MSB>(p + 48));
        p += 64;
        ulLen -= 64;
    }
    x1 = veorq_u64(FoldArm<MSB>(x0, stK.ullFold1Hi, stK.ullFold1Lo), x1);
    x2 = veorq_u64(FoldArm<MSB>(x1, stK.ullFold1Hi, stK.ullFold1Lo), x2);
    x3 = veorq_u64(FoldArm<MSB>(x2, stK.ullFold1Hi, stK.ullFold1Lo), x3);
    while (ulLen >= 16) {
        x3 = veorq_u64(FoldArm<MSB>(x3, stK.ullFold1Hi, stK.ullFold1Lo), LoadArm<MSB>(p));
        p += 16;
        ulLen -= 16;
    }
    // Back to message byte order (the load reorders symmetrically).
    uint8_t aucRest[16];
    vst1q_u8(aucRest, vreinterpretq_u8_u64(LoadArm<MSB>(reinterpret_cast<const uint8_t*>(&x3))));
    return pfnTail(p, ulLen, pfnTail(aucRest, sizeof(aucRest), 0));
}

uint32_t PkgCrcPmull(const uint8_t* p, size_t ulLen, uint32_t ulCrc)
{
    return CrcPmull<true>(p, ulLen, ulCrc);
}

uint32_t StdCrcPmull(const uint8_t* p, size_t ulLen, uint32_t ulCrc)
{
    return CrcPmull<false>(p, ulLen, ulCrc);
}

bool SelectFast(CrcFnTail* ppfnPkg, CrcFnTail* ppfnStd, const char** ppszName)
{
#if defined(__aarch64__)
    const bool bPmull = (getauxval(AT_HWCAP) & HWCAP_PMULL) != 0;
#else
    constexpr unsigned long HWCAP2_PMULL_BIT = 1UL << 1; // AT_HWCAP2 bit of the 32-bit kernel
    const bool bPmull = (getauxval(AT_HWCAP2) & HWCAP2_PMULL_BIT) != 0;
#endif
    if (!bPmull) {
        return false;
    }
    *ppfnPkg = PkgCrcPmull;
    *ppfnStd = StdCrcPmull;
    *ppszName = "pmull";
    return true;
}

#else

bool SelectFast(CrcFnTail*, CrcFnTail*, const char**)
{
    return false;
}

#endif

using CrcFn = uint32_t (*)(const uint8_t*, size_t, uint32_t);

struct CrcDispatch {
    bool bFast;
    CrcFn pfnPkg;
    CrcFn pfnStd;
    const char* pszName;
};

// A folding engine is only used after it reproduced the table engines on a sample that runs
// through its wide, narrow and tail steps.
bool FastAgreesWithTables(CrcFn pfnPkg, CrcFn pfnStd)
{
    uint8_t aucSample[1200];
    uint32_t ulX = 0x12345678U;
    for (uint8_t& b : aucSample) {
        ulX = ulX * 1103515245U + 12345U;
        b = static_cast<uint8_t>(ulX >> 24);
    }
    for (size_t ulLen : {size_t{1197}, size_t{300}, size_t{100}, size_t{17}}) {
        if (pfnPkg(aucSample + 3, ulLen, 0xFFFFFFFFU) != PkgCrcBraid(aucSample + 3, ulLen, 0xFFFFFFFFU) ||
            pfnStd(aucSample + 3, ulLen, 0xFFFFFFFFU) != StdCrcBraid(aucSample + 3, ulLen, 0xFFFFFFFFU)) {
            return false;
        }
    }
    return true;
}

const CrcDispatch& Dispatch()
{
    // Chosen once, on first use; the initialisation is thread-safe.
    static const CrcDispatch s_stDispatch = [] {
        CrcDispatch stD{false, PkgCrcBraid, StdCrcBraid, "braid"};
        stD.bFast = SelectFast(&stD.pfnPkg, &stD.pfnStd, &stD.pszName);
        if (stD.bFast && !FastAgreesWithTables(stD.pfnPkg, stD.pfnStd)) {
            stD = CrcDispatch{false, PkgCrcBraid, StdCrcBraid, "braid"};
        }
        return stD;
    }();
    return s_stDispatch;
}

} // namespace


bool UPDATE_CrcFastAvailable()
{
    return Dispatch().bFast;
}

const char* UPDATE_CrcEngineName()
{
    return Dispatch().pszName;
}

uint32_t UPDATE_PkgCrc32With(UPDATE_CRC_ENGINE_E eEngine, const void* pData, size_t ulLen, uint32_t ulCrc)
{
    const auto* p = static_cast<const uint8_t*>(pData);
    switch (eEngine) {
    case UPDATE_CRC_BYTEWISE:
        return PkgCrcBytewise(p, ulLen, ulCrc);
    case UPDATE_CRC_PORTABLE:
        return PkgCrcBraid(p, ulLen, ulCrc);
    case UPDATE_CRC_FAST:
        break;
    }
    return Dispatch().pfnPkg(p, ulLen, ulCrc);
}

uint32_t UPDATE_Crc32UpdateWith(UPDATE_CRC_ENGINE_E eEngine, uint32_t ulCrc, const void* pData, size_t ulLen)
{
    const auto* p = static_cast<const uint8_t*>(pData);
    switch (eEngine) {
    case UPDATE_CRC_BYTEWISE:
        return StdCrcBytewise(p, ulLen, ulCrc);
    case UPDATE_CRC_PORTABLE:
        return StdCrcBraid(p, ulLen, ulCrc);
    case UPDATE_CRC_FAST:
        break;
    }
    return Dispatch().pfnStd(p, ulLen, ulCrc);
}

uint32_t UPDATE_PkgCrc32(const void* pData, size_t ulLen, uint32_t ulCrc)
{
    if (ulLen == 0) {
        return ulCrc;
    }
    return Dispatch().pfnPkg(static_cast<const uint8_t*>(pData), ulLen, ulCrc);
}

uint32_t UPDATE_Crc32Update(uint32_t ulCrc, const void* pData, size_t ulLen)
{
    if (ulLen == 0) {
        return ulCrc;
    }
    return Dispatch().pfnStd(static_cast<const uint8_t*>(pData), ulLen, ulCrc);
}

uint32_t UPDATE_Crc32(uint32_t ulCrc, const void* pData, size_t ulLen)
{
    return ~UPDATE_Crc32Update(~ulCrc, pData, ulLen);
}
