// Single-image mode: fetch one raw image of one kind and write it to that kind's partition.
#pragma once

struct UPDATE_REQUEST_S;

/// Chooses the kind by the first set bit of UpdateType in the order uImage, program.img,
/// activex.img, u-boot.bin, u-boot_slave.bin, uImage_slave, program_slave.img; fetches it
/// (TFTP or FTP, 3 tries) or takes it from LocalPath, posts the rates 5, 10 and 40 and writes
/// it with UPDATE_WriteImage. Returns 0, -1, or the writer's failure code.
int UPDATE_LoadSingleImage(const UPDATE_REQUEST_S* pstReq);

