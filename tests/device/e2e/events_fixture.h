// Runs with "-events": every line checked against tools/events.schema.json by
// tools/check-events.py (progress never falls, one result per stage, the result named as the
// failure), and the result file kept beside the update record.
#pragma once

#include "e2e/run_fixture.h"

namespace run_e2e {
inline const std::string kEventsSourceDir = [] {
    std::string s = __FILE__;
    return s.substr(0, s.rfind("/tests/device/"));
}();

inline constexpr int kEventsSelfSlot = 8; // four after the program slot of board profile 0
inline constexpr const char* kEvents = "/tmp/events.jsonl";

class RunEventsTest : public RunTest {
protected:
    struct Case {
        const char* name;
        std::vector<std::string> args;  // "-events /tmp/events.jsonl" is added
        const char* result;             // last result line
        int status;                     // exit status
    };

    // Validates the events the run left; returns them.
    std::string Validate(const char* pszResult)
    {
        const std::string events = DeviceFile(kEvents);
        const std::string host = WriteHostFile(ScratchDir() + "/events" + std::to_string(++m_iRuns) + ".jsonl", events);
        const std::string cmd = "python3 " + Quote(kEventsSourceDir + "/tools/check-events.py") + " --expect " +
                                Quote(pszResult) + " " + Quote(host) + " 2>&1";
        FILE* pipe = popen(cmd.c_str(), "r");
        std::string out;
        char buf[4096];
        size_t k;
        while (pipe != nullptr && (k = fread(buf, 1, sizeof(buf), pipe)) > 0) {
            out.append(buf, k);
        }
        int rc = pipe != nullptr ? pclose(pipe) : -1;
        EXPECT_EQ(0, rc) << out << "\nevents:\n" << events;
        return events;
    }

    void RunCases(const std::vector<Case>& cases)
    {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            std::vector<std::string> args = c.args;
            args.insert(args.end(), {"-events", kEvents});
            RunResult r = RunUpdate(args);
            EXPECT_EQ(c.status, r.exitStatus) << r.console << r.log;
            const std::string events = Validate(c.result);
            // The result file holds the last result line of the run.
            const std::string kept = DeviceFile("/var/runtime/log/update_result.json");
            EXPECT_THAT(kept, HasSubstr(std::string("\"result\":\"") + c.result + "\"")) << kept;
            EXPECT_THAT(events, HasSubstr(kept)) << "the file keeps a line of the events";
        }
    }

    std::string ToolPackage()
    {
        PackageOptions o;
        o.slotFiles[3] = WriteHostFile(ScratchDir() + "/src/uImage", std::string(300 * 1024, '\x5a'));
        o.slotFiles[kEventsSelfSlot] = FindBuilt("update");
        return MakePackage(o);
    }

    int m_iRuns = 0;
};

} // namespace run_e2e
