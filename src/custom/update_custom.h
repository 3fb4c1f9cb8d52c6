// OEM customization archive: manufacturing information (keeping the device's identity
// values), configuration information, boot logo and resource bundle.
#pragma once

inline constexpr const char* UPDATE_OEM_DIR = "/tmp/oem";
inline constexpr const char* UPDATE_CUSTOM_ZIP = "/tmp/custom.zip";
inline constexpr const char* UPDATE_MANUINFO_FILE = "/tmp/oem/manuinfo.txt";
inline constexpr const char* UPDATE_MANUINFO_TMP_FILE = "/tmp/oem/manuinfoTmp.txt";
inline constexpr const char* UPDATE_OEM_CFGINFO_FILE = "/tmp/oem/cfginfo.txt";
inline constexpr const char* UPDATE_BOOTLOGO_NAME = "bootlogo_non.gz";
inline constexpr const char* UPDATE_RES_NAME = "res.zip";
inline constexpr const char* UPDATE_RES_TAR_NAME = "res_compress.tar.gz";

/// Extracts the archive's members below "oem/" into a fresh "/tmp/oem" (other members stay in
/// the archive and are named in the log) and loads its four optional files, each on its own.
/// An archive with a member that would land outside "/tmp" (absolute name, ".." component,
/// link), an "oem/" member that is no plain file or directory, or "oem/" members that unpack
/// to more than /tmp has free is not extracted (-1); a failed extraction leaves no "/tmp/oem".
/// The extraction's status when it is not 0; otherwise 0, whatever the loads gave.
int UPDATE_LoadCustom(const char* pszZipFile);
/// As UPDATE_LoadCustom for the archive opened at pszZipFile (a sealed private copy), named
/// pszShown in the messages.
int UPDATE_LoadCustomAs(const char* pszZipFile, const char* pszShown);

/// Adapts the template to the device's identity values and loads it with loadtools.
/// 0 when the template does not exist; -1 when adapting fails; else loadtools' status.
int UPDATE_LoadManuInfo(const char* pszManuInfoFile);

/// Copies the template into pszDstFile (mode 0777), replacing every identity line
/// (DEVICE_SERIAL_NUMBER, MAC_ADDRESS, BOARD_SERIAL_NUMBER keys by prefix) with the
/// device's line from "/proc/nvram". 0 or -1.
int UPDATE_AdaptManuInfo(const char* pszSrcFile, const char* pszDstFile);

/// Loads a configuration-information file with loadtools.
/// 0 when the file does not exist; else loadtools' status.
int UPDATE_LoadCfgInfo(const char* pszCfgInfoFile);

/// Moves "/tmp/oem/<name>" to "/tmp" (replacing whatever lies at "/tmp/<name>", never through
/// a link) and writes it with flash_tool. 0 when the file does not exist; -1 when it is no
/// plain file or cannot be moved into place; else flash_tool's status.
int UPDATE_LoadLogoFile(const char* pszFileName);

/// Packs "/tmp/oem/<name>" into "/tmp/oem/res_compress.tar.gz", moves that to
/// "/tmp/res_compress.tar.gz" as the logo is moved, and writes it with flash_tool.
/// 0 when the file does not exist; -1 or the packing's status when it fails; else flash_tool's.
int UPDATE_LoadResFile(const char* pszFileName);
