// Hook points: registration limits, priority order, capacity and detaching.
#include "engine/hooks.h"

#include "engine/logger.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Each test gets its own init and shutdown, and shutdown forgets the points. That is why the tests
// can reuse point names and count free slots from an empty table.
class Hooks : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(hooks_init()); }
    void TearDown() override { hooks_shutdown(); }
};

struct call_log_t {
    std::vector<std::string> calls;
};

// The order of the first two fields matters: the tests fill this with braces as {log, tag} and
// leave the rest at their defaults, so a field put in front would break them.
struct tagged_t {
    call_log_t *log;
    std::string tag;
    float step = 0;
    plugin_context_t *owner = nullptr;
};

// Keeps the owner and step it was called with. The tag goes to a log that several attachments
// share, so the log shows the order in which they ran.
void tagged_hook(plugin_context_t *owner, float time_step, void *user)
{
    tagged_t *t = (tagged_t *)user;
    t->owner = owner;
    t->step = time_step;
    t->log->calls.push_back(t->tag);
}

void noop_hook(plugin_context_t *, float, void *) {}

TEST_F(Hooks, AttachmentsRunInAscendingPriorityWithTiesInAttachOrder)
{
    int32_t point = hooks_point_register("tick.client.frame");
    ASSERT_GE(point, 0);
    call_log_t log;
    struct {
        const char *tag;
        int32_t priority;
    } cases[] = {{"10-first", 10}, {"0", 0}, {"10-second", 10}, {"-5", -5}};
    std::vector<tagged_t> users;
    // The address of each element is handed to hooks_attach. Without room for all four, push_back
    // could move the vector and leave the earlier attachments with dangling pointers.
    users.reserve(4);
    plugin_context_t *owner = (plugin_context_t *)&log; // only passed through
    for (auto &c : cases) {
        users.push_back({&log, c.tag});
        ASSERT_NE(hooks_attach((uint32_t)point, tagged_hook, &users.back(), owner, c.priority), 0u);
    }
    hooks_fire_tick((uint32_t)point, 0.25f);
    // Attached as 10, 0, 10, -5. Sorting by priority gives -5, 0, 10, 10, and the two tens keep
    // their attach order.
    std::vector<std::string> want = {"-5", "0", "10-first", "10-second"};
    EXPECT_EQ(log.calls, want);
    EXPECT_EQ(users[0].step, 0.25f);
    EXPECT_EQ(users[0].owner, owner);
}

TEST_F(Hooks, PointNamesAreBoundedAndTheTableHoldsThirtyTwo)
{
    int32_t first = hooks_point_register("tick.client.frame");
    // Registering a known name again returns the id it already has and takes no second slot.
    ASSERT_EQ(hooks_point_register("tick.client.frame"), first);
    EXPECT_EQ(hooks_point_find("tick.client.frame"), first);
    EXPECT_EQ(hooks_point_find("tick.server.tick"), -1);
    EXPECT_EQ(hooks_point_find(nullptr), -1);

    // 48 characters are one too many; the 47 tried below are the longest name accepted.
    EXPECT_EQ(hooks_point_register(std::string(48, 'x').c_str()), -1);
    EXPECT_EQ(hooks_point_register(""), -1);
    EXPECT_EQ(hooks_point_register(nullptr), -1);
    EXPECT_GE(hooks_point_register(std::string(47, 'x').c_str()), 0);

    // Starts at 2 because the frame point and the 47-character name already hold two slots, so the
    // loop fills exactly the rest.
    for (int i = 2; i < HOOKS_POINT_MAX; i++)
        ASSERT_GE(hooks_point_register(("point." + std::to_string(i)).c_str()), 0);
    EXPECT_EQ(hooks_point_register("point.overflow"), -1);
    // A full table still answers for a name it holds, so the lookup must come before the check for
    // room.
    EXPECT_EQ(hooks_point_register("tick.client.frame"), first);
}

TEST_F(Hooks, PointRefusesTheThirtyThirdAttachment)
{
    int32_t point = hooks_point_register("tick.server.tick");
    // The same function with the same null user may be attached repeatedly; each attachment takes
    // its own slot and gets a nonzero handle.
    for (int i = 0; i < HOOKS_ATTACH_MAX; i++)
        ASSERT_NE(hooks_attach((uint32_t)point, noop_hook, nullptr, nullptr, i), 0u);
    EXPECT_EQ(hooks_attach((uint32_t)point, noop_hook, nullptr, nullptr, 0), 0u);
    // Only one point is registered, so the next id is unknown. Zero is the failure value for a
    // full point, an unknown point and a null function alike.
    EXPECT_EQ(hooks_attach((uint32_t)point + 1, noop_hook, nullptr, nullptr, 0), 0u);
    EXPECT_EQ(hooks_attach((uint32_t)point, nullptr, nullptr, nullptr, 0), 0u);
}

TEST_F(Hooks, RefusalsNameTheirCauseAndOverlongNamesStaySilent)
{
    // Discards the lines held so far, so that the next call returns only what the overlong name
    // caused.
    log_held_lines();
    EXPECT_EQ(hooks_point_register(std::string(48, 'x').c_str()), -1);
    EXPECT_EQ(log_held_lines(), "");

    int32_t point = hooks_point_register("tick.server.tick");
    for (int i = 0; i < HOOKS_ATTACH_MAX; i++)
        ASSERT_NE(hooks_attach((uint32_t)point, noop_hook, nullptr, nullptr, 0), 0u);
    EXPECT_EQ(hooks_attach((uint32_t)point, noop_hook, nullptr, nullptr, 0), 0u);
    EXPECT_EQ(hooks_attach(7, noop_hook, nullptr, nullptr, 0), 0u);
    // One slot is taken by the tick point, hence the start at 1. The loop has to fill the table
    // before the overflow message can appear.
    for (int i = 1; i < HOOKS_POINT_MAX; i++)
        ASSERT_GE(hooks_point_register(("point." + std::to_string(i)).c_str()), 0);
    EXPECT_EQ(hooks_point_register("point.overflow"), -1);

    std::string lines = log_held_lines();
    const char *want[] = {
        "[W][Hooks] Hook point 'tick.server.tick' is full\n",
        "[W][Hooks] Cannot attach to unknown hook point 7\n",
        "[E][Hooks] Cannot register hook point 'point.overflow': the table is full\n",
    };
    // Looks for each line anywhere in the captured text, so neither their order nor other log
    // lines matter.
    for (const char *line : want)
        EXPECT_NE(lines.find(line), std::string::npos) << line << " in\n" << lines;
}

struct detach_during_fire_t {
    call_log_t log;
    uint64_t victim = 0;
};

void detaching_hook(plugin_context_t *, float, void *user)
{
    detach_during_fire_t *d = (detach_during_fire_t *)user;
    d->log.calls.push_back("detacher");
    hooks_detach(d->victim);
}

TEST_F(Hooks, DetachedAttachmentStopsRunningFromTheNextFiring)
{
    int32_t point = hooks_point_register("tick.client.frame");
    detach_during_fire_t d;
    tagged_t victim{&d.log, "victim"};
    // Priority 0 puts the detacher ahead of the victim. The other way round, the victim would have
    // run before the detach and the first firing would prove nothing.
    hooks_attach((uint32_t)point, detaching_hook, &d, nullptr, 0);
    // The handle exists only now, after the detacher was attached. This works because the hook
    // reads it through the pointer when it fires.
    d.victim = hooks_attach((uint32_t)point, tagged_hook, &victim, nullptr, 1);

    hooks_fire_tick((uint32_t)point, 0.05f); // snapshot taken before the detach
    hooks_fire_tick((uint32_t)point, 0.05f);
    std::vector<std::string> want = {"detacher", "victim", "detacher"};
    EXPECT_EQ(d.log.calls, want);
    // The handle is already gone, so detaching reports false, as it does for 0, the value of a
    // failed attach.
    EXPECT_FALSE(hooks_detach(d.victim));
    EXPECT_FALSE(hooks_detach(0));
}

TEST_F(Hooks, FiringAnUnknownPointDoesNothing)
{
    hooks_fire_tick(5, 0.1f);
    hooks_fire_tick(0, 0.1f);
    SUCCEED();
}

// Uses no fixture because it has to control init and shutdown itself.
TEST(HooksLifecycle, NothingWorksBeforeInitAndShutdownForgetsPoints)
{
    hooks_shutdown(); // accepted without a start
    EXPECT_EQ(hooks_point_register("tick.client.frame"), -1);
    EXPECT_EQ(hooks_attach(0, noop_hook, nullptr, nullptr, 0), 0u);
    ASSERT_TRUE(hooks_init());
    // A second init succeeds but is not counted: the single shutdown below still drops the point,
    // as the failed find shows.
    ASSERT_TRUE(hooks_init());
    EXPECT_EQ(hooks_point_register("tick.client.frame"), 0);
    hooks_shutdown();
    ASSERT_TRUE(hooks_init());
    EXPECT_EQ(hooks_point_find("tick.client.frame"), -1);
    hooks_shutdown();
}

} // namespace
