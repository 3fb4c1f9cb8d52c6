// fwpack: makes, inspects, verifies and unpacks firmware packages ("Program.bin") on a host,
// with the update tool's own package code and board profiles.
//
// Bad input ends with one line "fwpack: <where>: <reason>" on standard error and status 2;
// info and verify end with status 1 for a package the device refuses.
#include <cstdio>
#include <cstring>

#include "fwpack_create.h"
#include "fwpack_info.h"
#include "fwpack_io.h"
#include "fwpack_kinds.h"
#include "fwpack_sign.h"

namespace {

struct FWPACK_COMMAND_S {
    const char* pszName;
    int (*pfnRun)(int argc, char** argv);
    const char* pszUsage;
};

constexpr FWPACK_COMMAND_S g_astCommands[] = {
    {"create", FWPACK_CmdCreate,
     "fwpack create -o OUT --inner INNER --pub PUB [--field2 TEXT] --board TYPE [--board TYPE ...]\n"
     "              [--profile N] [--kind NAME=FILE ...] [--slot N=FILE ...] [--slots COUNT]\n"
     "              [--flash-offset N=OFF ...] [--crc TEXT | --no-crc]\n"
     "fwpack create -o OUT --manifest FILE"},
    {"info", FWPACK_CmdInfo, "fwpack info [--json] [--profile N] [--board TYPE] FILE"},
    {"verify", FWPACK_CmdVerify, "fwpack verify [--profile N] [--board TYPE] [--key PUBLIC.pem ...] FILE"},
    {"extract", FWPACK_CmdExtract, "fwpack extract FILE SLOT OUT"},
    {"digest", FWPACK_CmdDigest, "fwpack digest IN OUT"},
    {"sign", FWPACK_CmdSign,
     "fwpack sign --key PRIVATE.pem IN OUT\n"
     "fwpack sign --key PUBLIC.pem --signature SIG IN OUT"},
};

} // namespace

void FWPACK_Usage(FILE* pstOut)
{
    fputs("usage:\n", pstOut);
    for (const FWPACK_COMMAND_S& stCmd : g_astCommands) {
        fprintf(pstOut, "%s\n", stCmd.pszUsage);
    }
    fputs("kinds:", pstOut);
    for (const FWPACK_KIND_S* pstKind : FWPACK_Kinds()) {
        fprintf(pstOut, " %s", pstKind->pszTool);
    }
    fputs("\n", pstOut);
}

int main(int argc, char** argv)
{
    if (argc < 2) {
        return FWPACK_UsageError("missing command");
    }
    if (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "help") == 0) {
        FWPACK_Usage(stdout);
        return 0;
    }
    for (const FWPACK_COMMAND_S& stCmd : g_astCommands) {
        if (strcmp(argv[1], stCmd.pszName) == 0) {
            return stCmd.pfnRun(argc - 2, argv + 2);
        }
    }
    return FWPACK_UsageError("unknown command %s", argv[1]);
}
