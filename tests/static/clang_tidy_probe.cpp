// Input of clang_tidy_probe_test.sh, not built: the names and slips the checks of .clang-tidy
// must flag, each marked at its line's end with the check that flags it, beside the names of the
// tree's own convention, which must pass unmarked.
#include <cstddef>
#include <cstdint>
#include <cstring>

#define UPDATE_PROBE_MAX 4
#define probe_max 4 // flag: readability-identifier-naming

inline constexpr uint32_t UPDATE_PROBE_SIZE = 16;
constexpr uint32_t kProbeLimit = 8;
constexpr uint32_t ProbeLimit = 8; // flag: readability-identifier-naming
static constexpr uint32_t KiB = 1024;

struct UPDATE_PROBE_S {
    uint32_t ulCount;
    char szName[UPDATE_PROBE_SIZE];
    uint32_t FileOffset;
};
struct probe_record { // flag: readability-identifier-naming
    int iValue;
};
enum UPDATE_PROBE_E { UPDATE_PROBE_ONE, UPDATE_PROBE_TWO };
enum class ProbeKind { Kernel, program }; // flag: readability-identifier-naming

UPDATE_PROBE_S* g_pstProbe = nullptr;
int probeCount = 0; // flag: readability-identifier-naming

class ProbeOwner {
public:
    int get() const { return m_iFd; }
    void Reset() { m_iFd = -1; }
    void drop_all() { m_iFd = -1; } // flag: readability-identifier-naming

private:
    int m_iFd = -1;
    int iSpare = 0; // flag: readability-identifier-naming
};

int UPDATE_ProbeCount(const char* pszPath, uint32_t ulLimit); // flag: readability-inconsistent-declaration-parameter-name
int UPDATE_ProbeCount(const char* pszFile, uint32_t ulLimit)
{
    static int s_iCalls = 0;
    static int iCalls = 0; // flag: readability-identifier-naming
    ++s_iCalls;
    ++iCalls;
    return pszFile != nullptr && ulLimit < kProbeLimit * KiB ? s_iCalls + iCalls : 0;
}

void probe_helper() {} // flag: readability-identifier-naming

size_t ProbeBytes(uint32_t ulRecords)
{
    return ulRecords * UPDATE_PROBE_SIZE; // flag: bugprone-implicit-widening-of-multiplication-result
}

bool ProbeSameName(const UPDATE_PROBE_S& stProbe, const char* pszName)
{
    if (strcmp(stProbe.szName, pszName)) { // flag: bugprone-suspicious-string-compare
        return false;
    }
    return true;
}
