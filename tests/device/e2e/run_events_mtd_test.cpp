// End to end in the MTD VM: the events of installations (each kind's erase and write, the
// hand-over to the package's tool appending to the same events) and of a failing write,
// validated against the schema.
#include "e2e/events_fixture.h"

namespace run_e2e {
namespace {

// An installation handed over to the package's tool: its events go to the same file, inside
// the hand-over phase, with its own start and result; each kind's erase and write show. The
// reboots do not end the device here, so the calling stage goes on after the package's tool:
// the package's tool's result is still the run's one result line, and its last.
TEST_F(RunEventsTest, HandOverAppendsToTheSameEvents)
{
    scenario.rebootEnds = false;
    options.faketime = "+0 x20"; // the reboots' pauses
    PlaceLocal(ToolPackage());
    RunCases({{"hand-over", {"-local", "/mnt/pkg", "uImage", "-w"}, "ok", 0}});
    const std::string events = DeviceFile(kEvents);
    EXPECT_THAT(events, HasSubstr("\"stage\":\"package\",\"event\":\"start\""));
    EXPECT_THAT(events, HasSubstr("\"stage\":\"copy\",\"event\":\"phase\",\"phase\":\"handover\""));
    EXPECT_THAT(events, HasSubstr("\"phase\":\"write\",\"kind\":\"uImage\",\"state\":\"end\",\"done\":307200,\"total\":307200,\"ok\":true"));
    EXPECT_THAT(events, HasSubstr("\"phase\":\"erase\",\"kind\":\"uImage\""));
    EXPECT_THAT(events, HasSubstr("\"stage\":\"package\",\"event\":\"result\",\"result\":\"ok\""));
    EXPECT_THAT(events, Not(HasSubstr("\"stage\":\"copy\",\"event\":\"result\""))) << "one result line a run";
}

// A write that fails ten times: the write class, its own status, not the tool's. A writer that
// says done ten times but leaves a byte wrong: the read-back's class.
TEST_F(RunEventsTest, WriteFailedAndReadBackDifferHaveTheirOwnStatuses)
{
    scenario.rebootEnds = false;
    options.faketime = "+0 x20";
    PlaceLocal(MakePackage({}));
    PlantFailure("nandwrite", 10, 252);
    RunCases({{"nandwrite fails", {"-local", "/mnt/pkg", "uImage", "-loop", "-w"}, "write-failed", 243}});

    // Erased bytes but one past the three pages the stand-in writes.
    std::string kernel(200000, '\xff');
    kernel[150000] = '\x00';
    PackageOptions o;
    o.slotFiles[3] = WriteHostFile(ScratchDir() + "/src/uImage", kernel);
    PlaceLocal(MakePackage(o));
    PlantPartialWrite("nandwrite", 10, 3, 0);
    RunCases({{"nandwrite leaves a byte wrong", {"-local", "/mnt/pkg", "uImage", "-loop", "-w"}, "read-back-differs", 244}});
    EXPECT_THAT(DeviceFile(kEvents), HasSubstr("\"phase\":\"readback\",\"kind\":\"uImage\""));
}

} // namespace
} // namespace run_e2e
