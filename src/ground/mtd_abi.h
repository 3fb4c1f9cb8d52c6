// The MTD character-device interface of the Linux kernel, as its user-space ABI documents it:
// the records and the request numbers this program uses, written out here.
#pragma once

#include <cstdint>
#include <sys/ioctl.h>

struct mtd_info_user {
    uint8_t type;       // MTD_NORFLASH, MTD_NANDFLASH, ...
    uint32_t flags;
    uint32_t size;      // total size of the device in bytes
    uint32_t erasesize;
    uint32_t writesize;
    uint32_t oobsize;
    uint64_t padding;
};

struct erase_info_user {
    uint32_t start;
    uint32_t length;
};

inline constexpr uint8_t MTD_ABSENT = 0;
inline constexpr uint8_t MTD_RAM = 1;
inline constexpr uint8_t MTD_ROM = 2;
inline constexpr uint8_t MTD_NORFLASH = 3;
inline constexpr uint8_t MTD_NANDFLASH = 4;
inline constexpr uint8_t MTD_DATAFLASH = 6;
inline constexpr uint8_t MTD_UBIVOLUME = 7;
inline constexpr uint8_t MTD_MLCNANDFLASH = 8;

inline constexpr unsigned long MEMGETINFO = _IOR('M', 1, struct mtd_info_user);
inline constexpr unsigned long MEMERASE = _IOW('M', 2, struct erase_info_user);
inline constexpr unsigned long MEMUNLOCK = _IOW('M', 6, struct erase_info_user);
inline constexpr unsigned long MEMGETBADBLOCK = _IOW('M', 11, int64_t);

static_assert(sizeof(mtd_info_user) == 32, "mtd_info_user is 32 bytes");
static_assert(sizeof(erase_info_user) == 8, "erase_info_user is 8 bytes");
static_assert(MEMGETINFO == 0x80204d01, "MEMGETINFO request number");
static_assert(MEMERASE == 0x40084d02, "MEMERASE request number");
static_assert(MEMUNLOCK == 0x40084d06, "MEMUNLOCK request number");
static_assert(MEMGETBADBLOCK == 0x40084d0b, "MEMGETBADBLOCK request number");
