// Generic registry: stable indices, replacement and retirement, sweeps, events,
// lock-free readers and the synchronisation reader on hostile input.
#include "content/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/events.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "tests/support/log_env.h"
#include "tests/support/test_support.h"

namespace {

// Engine pieces the registry needs, started once per process (its event types
// are registered once per process), and the log file for checking messages.
::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new log_env_t(LOG_DEBUG, LOG_ENV_WITH_EVENTS));

// A definition that knows whether it was freed, to catch early frees under ASan
// and late ones by count.
struct def_t {
    // Set to 0xC0FFEE by def_new and cleared by def_destroy. A reader that finds another value is
    // looking at a freed definition.
    uint32_t magic;
    int value;
};
// Counts over all tests of the process, so a test compares it with a value it took earlier and
// does not expect an absolute number.
std::atomic<int> g_destroyed{0};
void def_destroy(void *definition)
{
    ((def_t *)definition)->magic = 0;
    delete (def_t *)definition;
    g_destroyed.fetch_add(1);
}
// The caller hands the result to registry_register, which takes it over even when it refuses the
// name, as FullIndexSpaceRefusesNewNamesAndFreesTheirDefinitions shows.
def_t *def_new(int value) { return new def_t{0xC0FFEEu, value}; }

// The mutex lets the listener append and the test read even if events are delivered on another
// thread.
struct event_log_t {
    std::mutex mutex;
    std::vector<std::string> seen;
};
void record_event(event_t *event, void *user)
{
    auto *log = (event_log_t *)user;
    registry_event_t payload;
    // The payload is copied into a proper struct because the raw event bytes need not be aligned
    // for it.
    memcpy(&payload, event->payload, sizeof(payload));
    std::lock_guard<std::mutex> lock(log->mutex);
    log->seen.push_back(std::string(payload.name) + "@" + std::to_string(payload.index));
}

// Listens to one event type for as long as it lives. The event system holds the address of log, so
// an instance must stay where it was created and not be copied or moved.
struct listened_t {
    event_log_t log;
    uint64_t id;
    // Events still queued by an earlier test would reach this listener too.
    explicit listened_t(const char *type)
    {
        events_flush();
        id = events_listen(events_type_register(type), record_event, &log);
    }
    // The destructor body runs before the members are destroyed, so the listener is removed while
    // the log still exists.
    ~listened_t() { events_unlisten(id); }
    std::vector<std::string> seen()
    {
        // The flush must come before the lock: record_event takes the same mutex, and waiting for
        // it while holding the lock would never end.
        events_flush();
        std::lock_guard<std::mutex> lock(log.mutex);
        return log.seen;
    }
};

// Computes the index a registry tries first for a name, so that tests can pick colliding names. It
// is a 32-bit FNV-1a hash whose upper half is folded into the lower one; without the fold, a
// capacity of 256 would use only the lowest 8 bits.
uint32_t folded(const char *name, uint32_t capacity)
{
    uint32_t h = 0x811c9dc5u;
    // Reading through unsigned char keeps bytes above 127 from being sign-extended and disturbing
    // the upper bits of the hash.
    for (const unsigned char *p = (const unsigned char *)name; *p; p++) {
        h ^= *p;
        h *= 16777619u;
    }
    return (h ^ (h >> 16)) % capacity;
}

// A payload built by hand, as a peer might send it.
struct payload_t {
    std::vector<uint8_t> bytes;
    void u32(uint32_t v)
    {
        for (int i = 0; i < 4; i++) bytes.push_back((uint8_t)(v >> (8 * i)));
    }
    // Only the low 16 bits of the length are written, so the string has to stay below 65536 bytes.
    void str(const std::string &s)
    {
        bytes.push_back((uint8_t)(s.size() & 0xFF));
        bytes.push_back((uint8_t)(s.size() >> 8));
        bytes.insert(bytes.end(), s.begin(), s.end());
    }
    // The reader points into bytes, so the payload must outlive it and must not be extended while
    // it is in use.
    net_buffer_t reader() const { return net_buffer_reader(bytes.data(), bytes.size()); }
};

TEST(Registry, ReservedNameGetsIndexZeroAndNoOtherNameDoes)
{
    registry_t *r = registry_create("block", 0, def_destroy);
    registry_index0_reserve(r, "base:void");
    EXPECT_EQ(registry_register(r, "base:void", def_new(0)), 0);
    // 300 names make it likely that some hash to 0 or probe near it, yet each must get a positive
    // index. With base:void the count is 301.
    for (int i = 0; i < 300; i++) {
        std::string name = "base:block_" + std::to_string(i);
        EXPECT_GT(registry_register(r, name.c_str(), def_new(i)), 0) << name;
    }
    EXPECT_EQ(registry_count(r), 301u);
    registry_destroy(r);
}

TEST(Registry, ReplacedDefinitionStaysValidUntilDestroy)
{
    listened_t registered("registry:registered");
    registry_t *r = registry_create("item", 0, def_destroy);
    def_t *first = def_new(1);
    def_t *second = def_new(2);
    int32_t a = registry_register(r, "base:stick", first);
    // Taken after the first registration, so only frees caused by the replacement would show.
    int before = g_destroyed.load();
    int32_t b = registry_register(r, "base:stick", second);
    EXPECT_EQ(a, b);
    EXPECT_EQ(g_destroyed.load(), before) << "the replaced definition was freed while readers may hold it";
    EXPECT_EQ(first->magic, 0xC0FFEEu);
    // New lookups already get the second definition, while the first one stays readable for
    // whoever fetched it earlier.
    EXPECT_EQ(registry_def_by_index(r, (uint32_t)a), second);
    EXPECT_EQ(registry_count(r), 1u);
    auto seen = registered.seen();
    std::string expected = "base:stick@" + std::to_string(a);
    // A replacement sends the registered event again, with the same name and index.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), expected), 2);
    registry_destroy(r);
    // Both definitions, the replaced one and the current one, are freed when the registry goes.
    EXPECT_EQ(g_destroyed.load(), before + 2);
}

TEST(Registry, UnregisteredNameGetsItsOldIndexBack)
{
    listened_t unregistered("registry:unregistered");
    registry_t *r = registry_create("item", 0, def_destroy);
    int32_t index = registry_register(r, "base:apple", def_new(1));
    registry_register(r, "base:pear", def_new(2));
    EXPECT_TRUE(registry_unregister(r, "base:apple"));
    // The second call finds nothing to remove. It returns false and sends no event, so the list
    // below has a single entry.
    EXPECT_FALSE(registry_unregister(r, "base:apple"));
    EXPECT_EQ(registry_def_by_index(r, (uint32_t)index), nullptr);
    EXPECT_EQ(registry_index_get(r, "base:apple"), -1);
    EXPECT_EQ(registry_entry_by_index(r, (uint32_t)index), nullptr);
    // The index stays tied to the name after removal, so indices stored elsewhere still mean the
    // same thing when the name returns. base:pear, registered in between, does not take it.
    EXPECT_EQ(registry_register(r, "base:apple", def_new(3)), index);
    EXPECT_EQ(registry_count(r), 2u);
    EXPECT_EQ(unregistered.seen(), std::vector<std::string>{"base:apple@" + std::to_string(index)});
    registry_destroy(r);
}

TEST(Registry, CollidingNamesTakeAdjacentIndicesInRegistrationOrder)
{
    const uint32_t capacity = 256;
    std::string first, second;
    std::vector<std::string> by_slot(capacity);
    // Searches for two names with the same first index. Only the 253 slots from 1 to 253 are used,
    // so a collision is certain once 254 names have landed there.
    for (int i = 0; second.empty(); i++) {
        std::string name = "base:shape_" + std::to_string(i);
        uint32_t slot = folded(name.c_str(), capacity);
        // Slot 0 is never handed out to an ordinary name. From slot 254 the neighbour would be
        // 255, the last index, which probing does not give out, and 255 has no neighbour at all.
        if (slot == 0 || slot >= capacity - 2) continue;
        if (by_slot[slot].empty()) {
            by_slot[slot] = name;
        } else {
            first = by_slot[slot];
            second = name;
        }
    }
    registry_t *r = registry_create("shape", capacity, NULL);
    int32_t a = registry_register(r, first.c_str(), NULL);
    int32_t b = registry_register(r, second.c_str(), NULL);
    EXPECT_EQ((uint32_t)a, folded(first.c_str(), capacity));
    // The first name keeps its hash index and the later one moves up by one, so the result depends
    // on the order of registration.
    EXPECT_EQ(b, a + 1);
    // The slot count is one past the highest index in use, not the number of names.
    EXPECT_EQ(registry_slot_count(r), (uint32_t)b + 1);
    registry_destroy(r);
}

TEST(Registry, FullIndexSpaceRefusesNewNamesAndFreesTheirDefinitions)
{
    // Capacity 4 leaves indices 1 and 2 by probing and 3 as a first candidate only.
    registry_t *r = registry_create("tiny", 4, def_destroy);
    int accepted = 0;
    int before = g_destroyed.load();
    for (int i = 0; i < 40; i++) {
        std::string name = "base:t" + std::to_string(i);
        int32_t index = registry_register(r, name.c_str(), def_new(i));
        if (index >= 0) {
            EXPECT_LT(index, 4);
            EXPECT_NE(index, 0);
            accepted++;
        }
    }
    // Indices 1 and 2 fill up through probing. The third is taken only if one of the names hashes
    // straight to 3, so two or three may be accepted.
    EXPECT_LE(accepted, 3);
    EXPECT_GE(accepted, 2);
    // A refused definition is freed at once and does not wait for registry_destroy; otherwise the
    // caller would have to know whether it still owns it.
    EXPECT_EQ(g_destroyed.load() - before, 40 - accepted);
    registry_destroy(r);
}

// A sweep covers one reload. Names registered or kept between begin and end survive, and end drops
// the others and returns how many there were.
TEST(Registry, SweepDropsVanishedNamesAndKeepsBrokenOnes)
{
    listened_t unregistered("registry:unregistered");
    registry_t *r = registry_create("status", 32768, def_destroy);
    registry_register(r, "base:wet", def_new(1));
    def_t *burning = def_new(2);
    registry_register(r, "base:burning", burning);
    int32_t gone = registry_register(r, "base:frozen", def_new(3));

    registry_sweep_begin(r);
    registry_register(r, "base:wet", def_new(4));
    // Keeping is meant for a name whose new definition could not be made: it holds on to the old
    // one, as the pointer comparison below confirms. For an unknown name it returns false and adds
    // nothing.
    EXPECT_TRUE(registry_sweep_keep(r, "base:burning"));
    EXPECT_FALSE(registry_sweep_keep(r, "base:never"));
    EXPECT_EQ(registry_sweep_end(r), 1u);

    EXPECT_EQ(registry_index_get(r, "base:frozen"), -1);
    EXPECT_EQ(registry_def_get(r, "base:burning"), burning);
    EXPECT_EQ(registry_count(r), 2u);
    EXPECT_NE(log_text().find("Dropped 'base:frozen' from registry type 'status' (asset gone)"), std::string::npos);
    EXPECT_EQ(unregistered.seen(), std::vector<std::string>{"base:frozen@" + std::to_string(gone)});
    registry_destroy(r);
}

TEST(Registry, SweepSparesReservedNameAndUnsweptRegistry)
{
    registry_t *r = registry_create("block", 0, def_destroy);
    registry_index0_reserve(r, "base:void");
    registry_register(r, "base:void", def_new(0));
    registry_register(r, "base:stone", def_new(1));
    // Without a begin there is no record of what was seen, so end must not treat every name as
    // gone.
    EXPECT_EQ(registry_sweep_end(r), 0u) << "a registry never swept drops nothing";
    registry_sweep_begin(r);
    // Neither name was registered again in this sweep, yet only base:stone is dropped, because the
    // reserved void must stay at index 0.
    EXPECT_EQ(registry_sweep_end(r), 1u);
    EXPECT_EQ(registry_index_get(r, "base:void"), 0);
    EXPECT_EQ(registry_index_get(r, "base:stone"), -1);
    registry_destroy(r);
}

TEST(Registry, ReadyEventCarriesTypeAndLiveCount)
{
    struct seen_t {
        // Atomic, because the listener may run on another thread than the one that checks the
        // values.
        std::atomic<uint32_t> count{0};
        std::atomic<const char *> type{nullptr};
    } seen;
    uint64_t id = events_listen(
        events_type_register("registry:ready"),
        [](event_t *event, void *user) {
            registry_ready_event_t payload;
            memcpy(&payload, event->payload, sizeof(payload));
            ((seen_t *)user)->count = payload.live_count;
            ((seen_t *)user)->type = payload.type_name;
        },
        &seen);
    registry_t *r = registry_create("slot", 0, NULL);
    registry_register(r, "base:hand", NULL);
    registry_register(r, "base:belt", NULL);
    registry_ready_dispatch(r);
    // Delivers the queued event before the values are read.
    events_flush();
    EXPECT_EQ(seen.count.load(), 2u);
    // Compares pointers, not text: the event carries the interned type name, which stays valid
    // after the event.
    EXPECT_EQ(seen.type.load(), intern_get("slot"));
    // The listener points at the local variable seen, so it has to be removed before the test
    // returns.
    events_unlisten(id);
    registry_destroy(r);
}

TEST(Registry, ColourParsing)
{
    // Three digits are doubled one by one, so #fa0 is ffaa00. A single leading # is optional, and
    // lengths other than three or six, stray characters and spaces are refused.
    struct {
        const char *text;
        bool ok;
        uint32_t value;
    } cases[] = {
        {"#fa0", true, 0xffaa00}, {"00FF7f", true, 0x00ff7f}, {"#ABCDEF", true, 0xabcdef}, {"123", true, 0x112233},
        {"#ffff", false, 0},      {"#1234567", false, 0},     {"#ggg", false, 0},         {"", false, 0},
        {"#", false, 0},          {"##fff", false, 0},        {"fff ", false, 0},
    };
    for (const auto &c : cases) {
        // A marker value that no accepted case produces. It must still be there after a refusal,
        // so callers can preset a default colour.
        uint32_t out = 0xDEADu;
        EXPECT_EQ(registry_color_rgb24_parse(c.text, &out), c.ok) << c.text;
        EXPECT_EQ(out, c.ok ? c.value : 0xDEADu) << c.text;
    }
}

TEST(Registry, VariantIds)
{
    char buffer[64];
    EXPECT_TRUE(registry_variant_id("base:planks", "base:oak", buffer, sizeof(buffer)));
    // The colon of the material becomes a dot, which leaves the id with just the one colon after
    // its namespace.
    EXPECT_STREQ(buffer, "base:planks/base.oak");
    // A material needs both a namespace and a name; "oak" lacks the first and "base:" the second.
    EXPECT_FALSE(registry_variant_id("base:planks", "oak", buffer, sizeof(buffer)));
    EXPECT_FALSE(registry_variant_id("base:planks", "base:", buffer, sizeof(buffer)));
    // The id has 20 characters and needs 21 bytes with its terminator. It is refused and not cut,
    // since a shortened id could name another variant.
    EXPECT_FALSE(registry_variant_id("base:planks", "base:oak", buffer, 10));
    std::string long_material = "base:" + std::string(300, 'x');
    EXPECT_FALSE(registry_variant_id("base:planks", long_material.c_str(), buffer, sizeof(buffer)));
}

TEST(Registry, IdOfAssetKeyIsNamespaceAndLastSegment)
{
    // Folders between the asset folder and the file name are dropped, so mod:blocks/deep/sub/dirt
    // is mod:dirt, and a file of that name in another subfolder gets the same id. Keys with
    // another folder, an empty last segment or no namespace are refused.
    struct {
        const char *key;
        const char *folder;
        const char *id; // nullptr: refused
    } cases[] = {
        {"base:blocks/stone", "blocks/", "base:stone"},
        {"mod:blocks/deep/sub/dirt", "blocks/", "mod:dirt"},
        {"base:items/stone", "blocks/", nullptr},
        {"base:blocks/sub/", "blocks/", nullptr},
        {"blocks/stone", "blocks/", nullptr},
        {"base:stone", "", "base:stone"},
    };
    for (const auto &c : cases) {
        // Preset so that a refusal can be seen to leave the buffer as it was.
        char buffer[64] = "untouched";
        EXPECT_EQ(registry_id_of_key(c.key, c.folder, buffer, sizeof(buffer)), c.id != nullptr) << c.key;
        EXPECT_STREQ(buffer, c.id ? c.id : "untouched") << c.key;
    }
    // Seven characters and the terminator fit, so base:granite becomes base:gr. Here a long id is
    // cut and still accepted, unlike a variant id.
    char small[8];
    EXPECT_TRUE(registry_id_of_key("base:blocks/granite", "blocks/", small, sizeof(small)));
    EXPECT_STREQ(small, "base:gr"); // cut to fit, like an over-long file name
}

TEST(Registry, NullRegistryIsHarmless)
{
    // Each call answers a null registry as it would a failed or empty lookup: -1, null, 0 or
    // false.
    EXPECT_EQ(registry_register(nullptr, "base:x", nullptr), -1);
    EXPECT_EQ(registry_def_by_index(nullptr, 1), nullptr);
    EXPECT_EQ(registry_count(nullptr), 0u);
    EXPECT_EQ(registry_slot_count(nullptr), 0u);
    EXPECT_EQ(registry_type_name(nullptr), nullptr);
    EXPECT_FALSE(registry_entries_read(nullptr, nullptr));
    registry_destroy(nullptr);
}

// Readers on other threads fetch definitions while the writer replaces and
// drops them; every pointer read must still point at a live definition.
TEST(Registry, LockFreeReadersNeverSeeFreedDefinitions)
{
    registry_t *r = registry_create("block", 0, def_destroy);
    std::vector<uint32_t> indices;
    for (int i = 0; i < 32; i++) {
        std::string name = "base:b" + std::to_string(i);
        indices.push_back((uint32_t)registry_register(r, name.c_str(), def_new(i)));
    }
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> bad{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; t++) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                for (uint32_t index : indices) {
                    // Reads without taking any lock, at the same time as the writer below changes
                    // the entries.
                    def_t *d = (def_t *)registry_def_by_index(r, index);
                    // Null is a valid answer, since the name may be dropped in this round. A
                    // pointer that is returned must carry the magic.
                    if (d && d->magic != 0xC0FFEEu) bad.fetch_add(1);
                }
            }
        });
    }
    // Each round replaces the names it registers and drops six or seven of the 32. A name dropped
    // in one round returns in the next, so readers meet replaced, missing and restored entries.
    for (int round = 0; round < 200; round++) {
        registry_sweep_begin(r);
        for (int i = 0; i < 32; i++) {
            if ((i + round) % 5 == 0) continue; // dropped this round
            std::string name = "base:b" + std::to_string(i);
            registry_register(r, name.c_str(), def_new(round));
        }
        registry_sweep_end(r);
    }
    // The readers must have ended before the registry is destroyed, because they use it until the
    // flag is seen.
    stop = true;
    for (auto &t : readers) t.join();
    EXPECT_EQ(bad.load(), 0u);
    registry_destroy(r);
}

TEST(RegistrySync, EntryListRoundTripsAndKeepsLocalDefinitions)
{
    registry_t *server = registry_create("item", 0, NULL);
    registry_register(server, "base:stick", NULL);
    registry_register(server, "base:stone", NULL);
    registry_register(server, "mod:gem", NULL);
    uint8_t bytes[512];
    net_buffer_t writer = net_buffer_writer(bytes, sizeof(bytes));
    ASSERT_TRUE(registry_entries_write(server, &writer));

    registry_t *client = registry_create("item", 0, def_destroy);
    def_t *stone = def_new(7);
    registry_register(client, "base:stone", stone);
    registry_register(client, "base:client_only", def_new(8));
    // Registered and removed again, so the client holds a retired name that the server's list has
    // to bring back to life.
    registry_register(client, "base:stick", def_new(9));
    registry_unregister(client, "base:stick");

    // Only the written part of the array is offered; the rest of it is uninitialised.
    net_buffer_t reader = net_buffer_reader(bytes, writer.position);
    ASSERT_TRUE(registry_entries_read(client, &reader));
    EXPECT_EQ(registry_count(client), 3u);
    for (const char *name : {"base:stick", "base:stone", "mod:gem"})
        EXPECT_EQ(registry_index_get(client, name), registry_index_get(server, name)) << name;
    // The definition follows its name to the server's index and stays the very same object.
    EXPECT_EQ(registry_def_get(client, "base:stone"), stone);
    EXPECT_EQ(registry_def_by_index(client, (uint32_t)registry_index_get(server, "base:stone")), stone);
    EXPECT_EQ(registry_index_get(client, "base:client_only"), -1);
    // The server's name is taken over without a definition, since none is sent and the client has
    // none of its own.
    EXPECT_EQ(registry_def_get(client, "mod:gem"), nullptr);
    // The client's own loader later registers the name at the synchronised index.
    EXPECT_EQ(registry_register(client, "mod:gem", def_new(10)), registry_index_get(server, "mod:gem"));
    registry_destroy(client);
    registry_destroy(server);
}

TEST(RegistrySync, DuplicateIndexKeepsTheFirstName)
{
    registry_t *client = registry_create("block", 0, def_destroy);
    // Gives the losing name a local entry, to show that it is gone after the sync even though the
    // list mentioned it.
    registry_register(client, "base:dirt", def_new(1));
    payload_t p;
    p.u32(2);
    p.u32(5);
    p.str("base:stone");
    p.u32(5);
    p.str("base:dirt");
    net_buffer_t reader = p.reader();
    // A duplicate is logged and skipped but does not fail the message, so the records after it are
    // still read.
    EXPECT_TRUE(registry_entries_read(client, &reader));
    EXPECT_EQ(registry_index_get(client, "base:stone"), 5);
    EXPECT_EQ(registry_index_get(client, "base:dirt"), -1);
    EXPECT_EQ(registry_count(client), 1u);
    EXPECT_NE(log_text().find("Registry 'block' sync claims index 5 twice, keeping 'base:stone' over 'base:dirt'"),
              std::string::npos);
    registry_destroy(client);
}

TEST(RegistrySync, DuplicateNameKeepsTheFirstIndex)
{
    registry_t *client = registry_create("block", 0, NULL);
    payload_t p;
    p.u32(2);
    p.u32(5);
    p.str("base:stone");
    p.u32(9);
    p.str("base:stone");
    net_buffer_t reader = p.reader();
    EXPECT_TRUE(registry_entries_read(client, &reader));
    EXPECT_EQ(registry_index_get(client, "base:stone"), 5);
    // The second record for the name is ignored as a whole, so index 9 stays empty.
    EXPECT_EQ(registry_entry_by_index(client, 9), nullptr);
    EXPECT_EQ(registry_count(client), 1u);
    registry_destroy(client);
}

TEST(RegistrySync, HostileListsAreRefusedWithoutGrowingTheTable)
{
    // Each case starts with base:cube registered, so kept tells whether the local names were
    // cleared before the list was refused, and which records read up to then remain.
    struct case_t {
        const char *what;
        payload_t payload;
        uint32_t kept; // names live afterwards
    };
    std::vector<case_t> cases(5);
    cases[0].what = "count larger than the records";
    // A million records are announced but one is there. Reading ends where the bytes do, and the
    // slot count must not follow the announced number.
    cases[0].payload.u32(1000000);
    cases[0].payload.u32(3);
    cases[0].payload.str("base:a");
    cases[0].kept = 1;
    cases[1].what = "index beyond the capacity";
    cases[1].payload.u32(2);
    cases[1].payload.u32(4);
    cases[1].payload.str("base:a");
    // 40000 is far past the 256 indices of this registry. The record before it has been taken over
    // and stays.
    cases[1].payload.u32(40000);
    cases[1].payload.str("base:b");
    cases[1].kept = 1;
    cases[2].what = "name longer than 255 bytes";
    cases[2].payload.u32(1);
    cases[2].payload.u32(3);
    // One byte more than the 255 a name may have.
    cases[2].payload.str(std::string(256, 'n'));
    cases[2].kept = 0;
    cases[3].what = "cut inside a name";
    cases[3].payload.u32(1);
    cases[3].payload.u32(3);
    cases[3].payload.str("base:abc");
    // The length still says 8 while only 6 characters are left.
    cases[3].payload.bytes.pop_back();
    cases[3].payload.bytes.pop_back();
    cases[3].kept = 0;
    cases[4].what = "no count at all";
    // Two bytes are too few for the 32-bit count. This is refused before anything is cleared, so
    // base:cube survives.
    cases[4].payload.bytes = {1, 0};
    cases[4].kept = 1; // the registry is left alone

    for (auto &c : cases) {
        registry_t *client = registry_create("shape", 256, def_destroy);
        registry_register(client, "base:cube", def_new(1));
        net_buffer_t reader = c.payload.reader();
        EXPECT_FALSE(registry_entries_read(client, &reader)) << c.what;
        EXPECT_EQ(registry_count(client), c.kept) << c.what;
        EXPECT_LE(registry_slot_count(client), 256u) << c.what;
        EXPECT_EQ(registry_def_by_index(client, 40000), nullptr) << c.what;
        registry_destroy(client);
    }
}

TEST(RegistrySync, SerializeWritesTypeNameThenEntries)
{
    registry_t *r = registry_create("shape", 256, NULL);
    int32_t index = registry_register(r, "base:slab", NULL);
    uint8_t bytes[64];
    net_buffer_t writer = net_buffer_writer(bytes, sizeof(bytes));
    ASSERT_TRUE(registry_serialize(r, &writer));
    // The bytes are spelled out by hand, because a round trip would not notice a format change
    // made to both the writer and the reader.
    payload_t expected;
    expected.str("shape");
    expected.u32(1);
    expected.u32((uint32_t)index);
    expected.str("base:slab");
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + writer.position), expected.bytes);
    // The type name takes 2 + 5 = 7 of the 8 bytes, so the record count no longer fits and the
    // writer must report it.
    net_buffer_t small = net_buffer_writer(bytes, 8);
    EXPECT_FALSE(registry_serialize(r, &small));
    registry_destroy(r);
}

} // namespace

namespace {

TEST(RegistryStamp, EveryChangeGivesANewStampNoOtherRegistryHolds)
{
    // 0 stands for no registry.
    EXPECT_EQ(registry_change_stamp(nullptr), 0u);
    registry_t *a = registry_create("stamp_a", 0, def_destroy);
    registry_t *b = registry_create("stamp_b", 0, def_destroy);
    std::set<uint64_t> seen = {registry_change_stamp(a), registry_change_stamp(b)};
    EXPECT_EQ(seen.size(), 2u) << "fresh registries never share a stamp";
    // Adds the current stamp to those seen so far. The insert fails for a stamp that came up
    // before, in this registry or as the first one of b, so going back to an old value is caught
    // too.
    auto changed = [&](const char *what) {
        uint64_t stamp = registry_change_stamp(a);
        EXPECT_TRUE(seen.insert(stamp).second) << what;
    };
    registry_register(a, "base:one", def_new(1));
    changed("register");
    registry_register(a, "base:one", def_new(2));
    changed("replace");
    registry_register(a, "base:two", NULL);
    changed("a name without a definition");
    registry_unregister(a, "base:one");
    changed("unregister");
    registry_register(a, "base:one", def_new(3));
    registry_sweep_begin(a);
    registry_sweep_keep(a, "base:two");
    // Taken after begin and keep, so the comparison measures only what the end of the sweep does.
    // base:one was registered before the sweep began and is the one name dropped.
    uint64_t before_end = registry_change_stamp(a);
    EXPECT_EQ(registry_sweep_end(a), 1u);
    EXPECT_NE(registry_change_stamp(a), before_end) << "a sweep that drops changes the stamp";
    seen.insert(registry_change_stamp(a));

    uint8_t bytes[256];
    net_buffer_t writer = net_buffer_writer(bytes, sizeof(bytes));
    // Registry b is empty, so its list has no records. Reading it clears a, and that must count as
    // a change as well.
    ASSERT_TRUE(registry_entries_write(b, &writer));
    net_buffer_t reader = net_buffer_reader(bytes, writer.position);
    ASSERT_TRUE(registry_entries_read(a, &reader));
    changed("synchronisation");

    // Neither a lookup that misses nor a fetch of a definition may move the stamp; otherwise
    // anything cached by stamp would be rebuilt for no reason.
    uint64_t quiet = registry_change_stamp(a);
    registry_index_get(a, "base:zzz");
    registry_def_get(a, "base:one");
    EXPECT_EQ(registry_change_stamp(a), quiet) << "reads change nothing";
    registry_destroy(a);
    registry_destroy(b);
}

} // namespace
