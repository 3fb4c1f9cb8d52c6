// End to end in the MTD VM: the events of installations (each kind's erase and write, the
// hand-over to the package's tool appending to the same events) and of a failing write,
// validated against the schema.
#include "e2e/events_fixture.h"

namespace run_e2e {
namespace {

// An installation handed over to the package's tool: its events go to the same file, inside
// the hand-over phase, with its own start and result; each kind's erase and write show.
TEST_F(RunEventsTest, HandOverAppendsToTheSameEvents)
{
    PlaceLocal(ToolPackage());
    RunCases({{"hand-over", {"-local", "/mnt/pkg", "uImage", "-w"}, "ok", 0}});
    const std::string events = DeviceFile(kEvents);
    EXPECT_THAT(events, HasSubstr("\"stage\":\"package\",\"event\":\"start\""));
    EXPECT_THAT(events, HasSubstr("\"stage\":\"copy\",\"event\":\"phase\",\"phase\":\"handover\""));
    EXPECT_THAT(events, HasSubstr("\"phase\":\"write\",\"kind\":\"uImage\",\"state\":\"end\",\"done\":307200,\"total\":307200,\"ok\":true"));
    EXPECT_THAT(events, HasSubstr("\"phase\":\"erase\",\"kind\":\"uImage\""));
    EXPECT_LT(events.find("\"stage\":\"package\",\"event\":\"result\""), events.rfind("\"stage\":\"copy\",\"event\":\"result\""));
}

// A write that fails ten times: the write class, its own status, not the tool's.
TEST_F(RunEventsTest, WriteFailedHasItsOwnStatus)
{
    scenario.rebootEnds = false;
    options.faketime = "+0 x20";
    PlaceLocal(MakePackage({}));
    PlantFailure("nandwrite", 10, 252);
    RunCases({{"nandwrite fails", {"-local", "/mnt/pkg", "uImage", "-loop", "-w"}, "write-failed", 243}});
}

} // namespace
} // namespace run_e2e
