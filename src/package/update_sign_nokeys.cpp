// No trusted keys: the default of a program built without UPDATE_TRUSTED_KEYS. Kept apart from
// the code that reads the keys, so that a linked key object replaces these definitions.
#include <cstddef>

extern const char* const g_apszUpdateTrustedKeyPem[];
extern const size_t g_ulUpdateTrustedKeyPemCount;
extern __attribute__((weak)) const char* const g_apszUpdateTrustedKeyPem[] = {nullptr};
extern __attribute__((weak)) const size_t g_ulUpdateTrustedKeyPemCount = 0;
