// Test fixture for bodies run in a private root: the console captured in /tmp/console and
// stand-in device tools put first on PATH.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/private_ns.h"

namespace fixture {

// Standard output of the body goes to /tmp/console, unbuffered (gtest's failure reports
// too); on a failure the whole capture is copied to standard error when the body ends.
// With bNoOperator, standard input is at its end: a prompt reads an empty answer.
struct ConsoleCapture {
    explicit ConsoleCapture(bool bNoOperator = false)
    {
        fflush(stdout);
        EXPECT_NE(nullptr, freopen("/tmp/console", "a", stdout));
        setvbuf(stdout, nullptr, _IONBF, 0);
        if (bNoOperator) {
            EXPECT_NE(nullptr, freopen("/dev/null", "r", stdin));
        }
    }
    ~ConsoleCapture()
    {
        if (::testing::Test::HasFailure()) {
            fprintf(stderr, "---- console ----\n%s\n", privns::ReadFile("/tmp/console").c_str());
        }
    }
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;
};

// A stand-in for a device tool, found before the real one through PATH.
inline void PutOnPath(const std::string& tool, const std::string& body)
{
    ASSERT_TRUE(privns::MakeDirs("/tmp/bin"));
    ASSERT_TRUE(privns::WriteScript("/tmp/bin/" + tool, body));
    std::string path = std::string("/tmp/bin:") + getenv("PATH");
    setenv("PATH", path.c_str(), 1);
}

} // namespace fixture
