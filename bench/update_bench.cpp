// Checksum and extraction speed, measured side by side on the same buffers and files:
// package CRC (folded and sliced engines), standard CRC-32, zlib crc32(), memcpy, plain read()
// of the package, checking the package, and extracting a 256 MiB sub-image against a 256 KiB
// read/write loop (what "dd bs=256k" does).
//
// Files go to $UPDATE_BENCH_DIR (default /tmp) in a directory of their own, removed at exit.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "update_package.h"
#include "update_raii.h"

namespace {

constexpr size_t kBufBytes = 16u << 20;   // in-memory buffer for the CRC and memcpy runs
constexpr size_t kSubImage = 256u << 20;  // the sub-image of the package file
constexpr size_t kBlock = UPDATE_PKG_BLOCK_SIZE;

const std::vector<uint8_t>& Buffer()
{
    static const std::vector<uint8_t> s_vec = [] {
        std::vector<uint8_t> v(kBufBytes);
        std::mt19937_64 rng(42);
        for (size_t i = 0; i < v.size(); i += 8) {
            uint64_t x = rng();
            memcpy(&v[i], &x, 8);
        }
        return v;
    }();
    return s_vec;
}

// The package: a 4096-byte head and one 256 MiB sub-image, written once per run.
struct BenchFiles {
    std::string strDir;
    std::string strPackage;
    std::string strOut;
    BenchFiles()
    {
        const char* pszBase = getenv("UPDATE_BENCH_DIR");
        std::string strTemplate = std::string(pszBase != nullptr ? pszBase : "/tmp") + "/update-bench.XXXXXX";
        std::vector<char> vecName(strTemplate.begin(), strTemplate.end());
        vecName.push_back('\0');
        if (mkdtemp(vecName.data()) == nullptr) {
            perror("mkdtemp");
            exit(1);
        }
        strDir = vecName.data();
        strPackage = strDir + "/Program.bin";
        strOut = strDir + "/out.bin";
        UniqueFd fd(open(strPackage.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
        std::vector<uint8_t> head(UPDATE_PKG_HEAD_SIZE, 0);
        bool bOk = fd && write(fd.get(), head.data(), head.size()) == static_cast<ssize_t>(head.size());
        const auto& buf = Buffer();
        for (size_t ulDone = 0; bOk && ulDone < kSubImage; ulDone += buf.size()) {
            bOk = write(fd.get(), buf.data(), buf.size()) == static_cast<ssize_t>(buf.size());
        }
        if (!bOk) {
            perror("write package");
            exit(1);
        }
    }
    ~BenchFiles()
    {
        unlink(strOut.c_str());
        unlink(strPackage.c_str());
        rmdir(strDir.c_str());
    }
};

BenchFiles& Files()
{
    static BenchFiles s_stFiles;
    return s_stFiles;
}

// ---------------------------------------------------------------------------------------------
// In-memory throughput, over one block (cache-warm, as in the file loops) and the whole buffer

size_t Len(const benchmark::State& state)
{
    return static_cast<size_t>(state.range(0));
}

// Runs fn over the first Len(state) bytes of the buffer once per iteration.
template <typename Fn>
void CrcLoop(benchmark::State& state, Fn&& fn)
{
    const auto& buf = Buffer();
    for (auto _ : state) {
        benchmark::DoNotOptimize(fn(buf.data(), Len(state)));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Len(state)));
}

void BM_PkgCrcFast(benchmark::State& state)
{
    CrcLoop(state, [](const uint8_t* p, size_t n) { return UPDATE_PkgCrc32With(UPDATE_CRC_FAST, p, n, 0xFFFFFFFFU); });
    state.SetLabel(UPDATE_CrcEngineName());
}
BENCHMARK(BM_PkgCrcFast)->Arg(kBlock)->Arg(kBufBytes);

void BM_PkgCrcPortable(benchmark::State& state)
{
    CrcLoop(state, [](const uint8_t* p, size_t n) { return UPDATE_PkgCrc32With(UPDATE_CRC_PORTABLE, p, n, 0xFFFFFFFFU); });
}
BENCHMARK(BM_PkgCrcPortable)->Arg(kBlock)->Arg(kBufBytes);

void BM_PkgCrcBytewise(benchmark::State& state)
{
    CrcLoop(state, [](const uint8_t* p, size_t n) { return UPDATE_PkgCrc32With(UPDATE_CRC_BYTEWISE, p, n, 0xFFFFFFFFU); });
}
BENCHMARK(BM_PkgCrcBytewise)->Arg(kBlock)->Arg(kBufBytes);

void BM_StdCrcFast(benchmark::State& state)
{
    CrcLoop(state, [](const uint8_t* p, size_t n) { return UPDATE_Crc32(0, p, n); });
}
BENCHMARK(BM_StdCrcFast)->Arg(kBlock)->Arg(kBufBytes);

void BM_StdCrcPortable(benchmark::State& state)
{
    CrcLoop(state, [](const uint8_t* p, size_t n) { return ~UPDATE_Crc32UpdateWith(UPDATE_CRC_PORTABLE, 0xFFFFFFFFU, p, n); });
}
BENCHMARK(BM_StdCrcPortable)->Arg(kBlock)->Arg(kBufBytes);

void BM_ZlibCrc32(benchmark::State& state)
{
    CrcLoop(state, [](const uint8_t* p, size_t n) { return crc32(0L, p, static_cast<uInt>(n)); });
}
BENCHMARK(BM_ZlibCrc32)->Arg(kBlock)->Arg(kBufBytes);

void BM_Memcpy(benchmark::State& state)
{
    const auto& buf = Buffer();
    std::vector<uint8_t> dst(Len(state));
    for (auto _ : state) {
        memcpy(dst.data(), buf.data(), Len(state));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Len(state)));
}
BENCHMARK(BM_Memcpy)->Arg(kBlock)->Arg(kBufBytes);

// ---------------------------------------------------------------------------------------------
// The package file (page cache warm after the first pass)

void BM_FileRead(benchmark::State& state)
{
    const BenchFiles& f = Files();
    std::vector<uint8_t> buf(kBlock);
    for (auto _ : state) {
        UniqueFd fd(open(f.strPackage.c_str(), O_RDONLY));
        lseek(fd.get(), UPDATE_PKG_HEAD_SIZE, SEEK_SET);
        while (read(fd.get(), buf.data(), buf.size()) > 0) {
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSubImage));
}
BENCHMARK(BM_FileRead)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FileCheckPackageCrc(benchmark::State& state)
{
    const BenchFiles& f = Files();
    for (auto _ : state) {
        UniqueFd fd(open(f.strPackage.c_str(), O_RDONLY));
        uint32_t ulCrc = 0;
        if (UPDATE_CountFileCrc(fd.get(), &ulCrc) != 0) {
            state.SkipWithError("checksum failed");
        }
        benchmark::DoNotOptimize(ulCrc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSubImage));
}
BENCHMARK(BM_FileCheckPackageCrc)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---------------------------------------------------------------------------------------------
// Extraction of the 256 MiB sub-image; arg 0: to a fresh file, arg 1: over an existing one.

int ReadWriteLoop(const char* pszIn, off_t lOffset, size_t ulLen, const char* pszOut)
{
    UniqueFd in(open(pszIn, O_RDONLY));
    UniqueFd out(open(pszOut, O_WRONLY | O_CREAT | O_TRUNC, 0777));
    if (!in || !out || lseek(in.get(), lOffset, SEEK_SET) < 0) {
        return -1;
    }
    std::vector<uint8_t> buf(kBlock);
    while (ulLen > 0) {
        ssize_t n = read(in.get(), buf.data(), ulLen < kBlock ? ulLen : kBlock);
        if (n <= 0 || write(out.get(), buf.data(), static_cast<size_t>(n)) != n) {
            return n == 0 ? 0 : -1;
        }
        ulLen -= static_cast<size_t>(n);
    }
    return 0;
}

void PrepareOutput(const BenchFiles& f, bool bOverwrite)
{
    unlink(f.strOut.c_str());
    if (bOverwrite) {
        ReadWriteLoop(f.strPackage.c_str(), UPDATE_PKG_HEAD_SIZE, kSubImage, f.strOut.c_str());
    }
}

// Times fn's copy of the sub-image into the output, prepared fresh or as an older copy.
template <typename Fn>
void ExtractLoop(benchmark::State& state, Fn&& fn)
{
    const BenchFiles& f = Files();
    bool bOverwrite = state.range(0) != 0;
    for (auto _ : state) {
        state.PauseTiming();
        PrepareOutput(f, bOverwrite);
        state.ResumeTiming();
        if (fn(f.strPackage.c_str(), f.strOut.c_str()) != 0) {
            state.SkipWithError("copy failed");
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSubImage));
    state.SetLabel(bOverwrite ? "overwrite" : "fresh");
}

void BM_ExtractUnpackFile(benchmark::State& state)
{
    ExtractLoop(state, [](const char* pszIn, const char* pszOut) {
        return UPDATE_UnpackFile(pszIn, UPDATE_PKG_HEAD_SIZE, kSubImage, pszOut);
    });
}
BENCHMARK(BM_ExtractUnpackFile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ExtractReadWrite256k(benchmark::State& state)
{
    ExtractLoop(state, [](const char* pszIn, const char* pszOut) {
        return ReadWriteLoop(pszIn, UPDATE_PKG_HEAD_SIZE, kSubImage, pszOut);
    });
}
BENCHMARK(BM_ExtractReadWrite256k)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
