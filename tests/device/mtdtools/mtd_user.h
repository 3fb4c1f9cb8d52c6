// mtd_user.h - the kernel's MTD and UBI character-device interface, as the
// device tools and their tests use it (written from the documented user ABI;
// the product keeps its own copy).
#pragma once

#include <cstdint>
#include <sys/ioctl.h>

namespace mtdtools {

// MTD types reported by MEMGETINFO.
inline constexpr uint8_t kMtdAbsent = 0;
inline constexpr uint8_t kMtdRam = 1;
inline constexpr uint8_t kMtdRom = 2;
inline constexpr uint8_t kMtdNorFlash = 3;
inline constexpr uint8_t kMtdNandFlash = 4;
inline constexpr uint8_t kMtdDataFlash = 6;
inline constexpr uint8_t kMtdUbiVolume = 7;
inline constexpr uint8_t kMtdMlcNandFlash = 8;

struct MtdInfoUser {
    uint8_t type;
    uint32_t flags;
    uint32_t size;      // total size of the device in bytes
    uint32_t erasesize; // erase block size
    uint32_t writesize; // smallest unit that can be written (NAND page)
    uint32_t oobsize;
    uint64_t padding;
};
static_assert(sizeof(MtdInfoUser) == 32);

struct EraseInfoUser {
    uint32_t start;
    uint32_t length;
};
static_assert(sizeof(EraseInfoUser) == 8);

// UBI volume creation request (UBI_IOCMKVOL on /dev/ubiN).
inline constexpr int kUbiMaxVolumeName = 127;
inline constexpr int8_t kUbiDynamicVolume = 3;
inline constexpr int8_t kUbiStaticVolume = 4;
inline constexpr int32_t kUbiVolNumAuto = -1;

struct __attribute__((packed)) UbiMkvolReq {
    int32_t vol_id;
    int32_t alignment;
    int64_t bytes;
    int8_t vol_type;
    uint8_t flags;
    int16_t name_len;
    int8_t padding2[4];
    char name[kUbiMaxVolumeName + 1];
};
static_assert(sizeof(UbiMkvolReq) == 152);

inline constexpr unsigned long kMemGetInfo = _IOR('M', 1, MtdInfoUser);
inline constexpr unsigned long kMemErase = _IOW('M', 2, EraseInfoUser);
inline constexpr unsigned long kMemUnlock = _IOW('M', 6, EraseInfoUser);
inline constexpr unsigned long kMemGetBadBlock = _IOW('M', 11, int64_t);
inline constexpr unsigned long kMemSetBadBlock = _IOW('M', 12, int64_t);
inline constexpr unsigned long kUbiIocVolUp = _IOW('O', 0, int64_t);
inline constexpr unsigned long kUbiIocMkVol = _IOW('o', 0, UbiMkvolReq);

static_assert(kMemGetInfo == 0x80204d01);
static_assert(kMemErase == 0x40084d02);
static_assert(kMemUnlock == 0x40084d06);
static_assert(kMemGetBadBlock == 0x40084d0b);
static_assert(kUbiIocVolUp == 0x40084f00);

} // namespace mtdtools

namespace mtdtools {

// UBI attach request (UBI_IOCATT on /dev/ubi_ctrl).
struct UbiAttachReq {
    int32_t ubi_num;
    int32_t mtd_num;
    int32_t vid_hdr_offset;
    int16_t max_beb_per1024;
    int8_t disable_fm;
    int8_t need_resv_pool;
    int8_t padding[8];
};
static_assert(sizeof(UbiAttachReq) == 24);

inline constexpr int32_t kUbiDevNumAuto = -1;
inline constexpr unsigned long kUbiIocAtt = _IOW('o', 64, UbiAttachReq);
inline constexpr unsigned long kUbiIocDet = _IOW('o', 65, int32_t);
static_assert(kUbiIocAtt == 0x40186f40);

} // namespace mtdtools
