// Single-image mode: fetch one raw image of one kind and write it to that kind's partition.
#pragma once

#include <cstdint>

struct UPDATE_REQUEST_S;

/// The one kind bit of usType that the single-image mode writes (the first in its order), 0
/// when usType selects none.
uint16_t UPDATE_SingleImageKind(uint16_t usType);

/// Chooses the kind by the first set bit of UpdateType in the order uImage, program.img,
/// activex.img, u-boot.bin, u-boot_slave.bin, uImage_slave, program_slave.img; fetches it
/// (TFTP or FTP, 3 tries) or takes it from LocalPath, posts the rates 5, 10 and 40 and writes
/// it with UPDATE_WriteImage. An image that is missing, not a regular file, empty or larger than
/// its partition fails (-1) before anything is erased. With CheckFlag the image is fetched and
/// checked the same way, the recorder's processes are left running and nothing is written:
/// 0 when the image would be written, else -1. Returns 0, -1, -4 (signed packages only), or the
/// writer's failure code.
int UPDATE_LoadSingleImage(const UPDATE_REQUEST_S* pstReq);

