// Fuzz target: the device capability file read by the language configuration, and the
// supported-language number list on its own.
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_private_root.h"
#include "update_lang.h"

// Mini-XML 3.3 loses the node it was building when a document ends in a parse error; that
// leak is the library's, not the reader's. The library is linked in from its archive, so its
// frames are named by its functions (its archive has no frame pointers: a stack ends there).
extern "C" const char* __lsan_default_suppressions() { return "leak:mxmlNew\nleak:mxml_\n"; }

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzroot::Enter({"/var"});
    mkdir("/var/devcap", 0755);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t ulSize)
{
    if (!fuzzroot::WriteAll(UPDATE_DEVCAP_FILE, pData, ulSize)) {
        abort();
    }
    uint32_t aulSupport[UPDATE_LANG_WORDS + 1] = {0, 0, 0, 0, 0xA5A5A5A5U};
    uint8_t ucDefault = 0;
    if (UPDATE_GetXmlLanguage(aulSupport, &ucDefault) == 0) {
        // Accepted only with the default among the supported languages.
        if (UPDATE_IsLanguageSupported(aulSupport, ucDefault) != 1 || UPDATE_GetLanguageCode(ucDefault) == nullptr) {
            abort();
        }
    }
    if (aulSupport[UPDATE_LANG_WORDS] != 0xA5A5A5A5U) {
        abort();
    }

    std::vector<char> text(pData, pData + ulSize);
    text.push_back('\0');
    uint32_t aulWords[5] = {0, 0, 0, 0, 0xA5A5A5A5U};
    UPDATE_ParseNumberList(text.data(), 4, aulWords);
    if (aulWords[4] != 0xA5A5A5A5U) {
        abort();
    }
    return 0;
}
