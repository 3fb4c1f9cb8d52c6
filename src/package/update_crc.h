// CRC engines: the package checksum and the standard CRC-32, with selectable engines.
#pragma once

#include <cstddef>
#include <cstdint>

/// Advances the package checksum (MSB first, polynomial 0x04C11DB7) over the data; no
/// inversion inside, a computation starts from 0xFFFFFFFF.
uint32_t UPDATE_PkgCrc32(const void* pData, size_t ulLen, uint32_t ulCrc);
/// Standard (zlib/IEEE 802.3) CRC-32 with the inversions inside: start with 0, continue by
/// passing the previous result.
uint32_t UPDATE_Crc32(uint32_t ulCrc, const void* pData, size_t ulLen);
/// Table step of the standard CRC-32 without inversions.
uint32_t UPDATE_Crc32Update(uint32_t ulCrc, const void* pData, size_t ulLen);

/// Checksum engines, selectable for comparison and measurement. UPDATE_PkgCrc32 and
/// UPDATE_Crc32Update use the fastest one this CPU offers.
enum UPDATE_CRC_ENGINE_E {
    UPDATE_CRC_BYTEWISE = 0, // one table step per byte
    UPDATE_CRC_PORTABLE = 1, // tables, any CPU: braided (five lanes of 8-byte words); 4-byte words on 32-bit ARM
    UPDATE_CRC_FAST = 2,     // carry-less multiply folding (falls back to portable when absent)
};
/// True when the CPU has the instructions of UPDATE_CRC_FAST.
bool UPDATE_CrcFastAvailable();
/// Name of the engine UPDATE_PkgCrc32 uses ("vpclmul", "pclmul", "pmull" or "braid").
const char* UPDATE_CrcEngineName();
uint32_t UPDATE_PkgCrc32With(UPDATE_CRC_ENGINE_E eEngine, const void* pData, size_t ulLen, uint32_t ulCrc);
uint32_t UPDATE_Crc32UpdateWith(UPDATE_CRC_ENGINE_E eEngine, uint32_t ulCrc, const void* pData, size_t ulLen);
