// The block-entity Lua VM over real content: scripts under
// "scripts/entities/" in a temporary assets folder declare types, whose
// callbacks are driven here as the world service drives them.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "content/block_entities.h"
#include "engine/json.h"
#include "engine/platform.h"
#include "net/net_buffer.h"
#include "net/packet_types.h"
#include "net/packets_cell.h"
#include "net/packets_conn.h"
#include "net/packets_edit.h"
#include "net/packets_player.h"
#include "server/scripting/entity_vm.h"
#include "tests/content/registries_lua_fixture.h"
#include "tests/support/net_test_client.h"
#include "tests/support/net_test_server.h"

namespace {

// The initializer runs before main, so the environment is registered by the time the tests start;
// googletest takes ownership of the object.
testing::Environment *const g_environment = testing::AddGlobalTestEnvironment(new content_lua::environment_t);

// A test writes its scripts first, then calls start(), looks its types up by name and drives their
// ops directly with ctx. Instances are raw pointers that the test hands back through destroy()
// before TearDown shuts the VM down.
class EntityVm : public content_lua::content_test_t {
protected:
    content_lua::log_capture_t log;
    // Keeps the text of the last take(), so that a failing check can still print it after the
    // capture has been emptied.
    std::string logged;
    // Set once entity_vm_init has succeeded; TearDown shuts the VM down on no other condition.
    bool vm = false;
    // The cell is (10, 20, 30) and the step 0.05 s. Scripts see the leading 0 as ctx[1] and the 10
    // as ctx[2], which is why the vent test expects "0" .. "10" = "010".
    block_entity_ctx_t ctx = {0, 10, 20, 30, 0.05f};

    // Writing the same name again replaces the script on disk, which is how the reload test
    // changes its handlers.
    void script(const std::string &name, const std::string &text)
    {
        world.write("ns/scripts/entities/" + name + ".lua", text);
    }
    void start()
    {
        // The gas that the fluid and vent tests name. It has to be on disk before world.start()
        // for ns:steam to have a block id.
        world.write("ns/blocks/steam.json", "{\"properties\": {\"density\": 0.6}}");
        world.start();
        ASSERT_TRUE(entity_vm_init());
        vm = true;
    }
    void TearDown() override
    {
        // The reverse of start(): the VM came up after the content, so it goes down before the
        // base fixture is torn down.
        if (vm)
            entity_vm_shutdown();
        content_lua::content_test_t::TearDown();
    }
    // Everything logged since the last call.
    std::string take()
    {
        logged = log.take();
        return logged;
    }
    const block_entity_type_t *type(const char *name)
    {
        // Gives null for a name that did not register. The pointer is looked up again after a
        // reload, while the numeric id is expected to stay.
        return block_entity_type_by_id(block_entity_type_index(name));
    }
    void *create(const block_entity_type_t *t, const char *config = nullptr)
    {
        // Null comes back when the script's create throws or returns something other than a table.
        return block_entity_instance_create(t, config);
    }
    // The saved bytes: u32 length, then the text.
    std::string save(const block_entity_type_t *t, void *instance)
    {
        // The text of a test's state must fit in 4092 bytes, since the length prefix takes the
        // first four.
        uint8_t bytes[4096];
        net_buffer_t buffer = net_buffer_writer(bytes, sizeof(bytes));
        if (!t->ops.serialize(t, instance, &buffer))
            return "<failed>";
        uint32_t length = 0;
        memcpy(&length, bytes, 4);
        // What is left, the prefix and the text must add up to the whole buffer, so the serializer
        // wrote exactly one length and one text. For "[1,2,3]" that is 11 bytes written and 4085
        // left.
        EXPECT_EQ(net_buffer_remaining_get(&buffer) + 4 + length, sizeof(bytes));
        return std::string((const char *)bytes + 4, length);
    }
    void *load(const block_entity_type_t *t, const std::string &text)
    {
        // Builds by hand the layout that save() takes apart, so a test can feed in text that the
        // VM would not write itself, broken JSON included.
        std::vector<uint8_t> bytes(4 + text.size());
        uint32_t length = (uint32_t)text.size();
        memcpy(bytes.data(), &length, 4);
        memcpy(bytes.data() + 4, text.data(), text.size());
        net_buffer_t buffer = net_buffer_reader(bytes.data(), bytes.size());
        return t->ops.deserialize(t, &buffer);
    }
    void destroy(const block_entity_type_t *t, void *instance) { t->ops.destroy(t, instance); }
    std::string view(const block_entity_type_t *t, void *instance)
    {
        char *text = block_entity_view_json_alloc(t, instance, nullptr, 0, nullptr);
        std::string out = text ? text : "<none>";
        mem_free(text);
        return out;
    }
};

TEST_F(EntityVm, ScriptsRegisterTypesWithTheCallbacksTheirHandlersAllow)
{
    // Each type leaves out a different part of the handler set. What is checked below is which ops
    // end up null, since the code that drives a type can tell from a null op that it lacks the
    // ability.
    script("kinds", "local function c() return {} end\n"
                    "local function f() end\n"
                    "BlockEntities.register('ns:furnace', {create = c, tick = f, slots = f, on_put = f, on_take = f,"
                    " on_fluid_put = f})\n"
                    "BlockEntities.register('ns:plain', {create = c})\n"
                    "BlockEntities.register('ns:half', {create = c, slots = f, on_put = f})\n"
                    "BlockEntities.register('ns:pipe', {create = c, on_fluid_put = f, on_fluid_take = f, "
                    "sides = 'off'})\n"
                    "BlockEntities.register('ns:open', {create = c, sides = 'in'})\n");
    start();
    std::string text = take();
    EXPECT_NE(text.find("Registered Lua block entity type 'ns:furnace' (ticking)"), std::string::npos) << text;
    // The newline straight after the name matters: it shows that the line for a type without a
    // tick handler has no "(ticking)" at its end.
    EXPECT_NE(text.find("Registered Lua block entity type 'ns:plain'\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Ran 1 entity script(s), 5 Lua type(s) registered"), std::string::npos) << text;

    const block_entity_type_t *furnace = type("ns:furnace");
    ASSERT_NE(furnace, nullptr);
    EXPECT_NE(furnace->ops.tick, nullptr);
    EXPECT_NE(furnace->ops.slot_get, nullptr);
    // The furnace has on_fluid_put but no on_fluid_take, and half of the pair gives neither op.
    // The pipe below defines both and gets them.
    EXPECT_EQ(furnace->ops.fluid_put, nullptr);
    EXPECT_EQ(furnace->ops.fluid_take, nullptr);
    const block_entity_type_t *plain = type("ns:plain");
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->ops.tick, nullptr);
    EXPECT_EQ(plain->ops.slot_get, nullptr);
    EXPECT_NE(plain->ops.use, nullptr);
    const block_entity_type_t *half = type("ns:half");
    ASSERT_NE(half, nullptr);
    // The same rule for slots: slots and on_put without on_take leave all three slot ops null, so
    // items cannot go into a block that could not give them back.
    EXPECT_EQ(half->ops.slot_get, nullptr);
    EXPECT_EQ(half->ops.slot_put, nullptr);
    EXPECT_EQ(half->ops.slot_take, nullptr);
    const block_entity_type_t *pipe = type("ns:pipe");
    ASSERT_NE(pipe, nullptr);
    EXPECT_NE(pipe->ops.fluid_take, nullptr);
    // The type's sides word decides here, as the face argument is 0: 'off' for the pipe and 'in'
    // for the open type.
    EXPECT_EQ(block_entity_face_effective(pipe, 0, BLOCK_ENTITY_FACE_TOP), BLOCK_ENTITY_MODE_OFF);
    EXPECT_EQ(block_entity_face_effective(type("ns:open"), 0, BLOCK_ENTITY_FACE_TOP), BLOCK_ENTITY_MODE_IN);

    // A plain type's use is not handled, so its window opens.
    void *instance = create(plain);
    ASSERT_NE(instance, nullptr);
    block_entity_stack_t stack = {};
    stack.item = "";
    stack.face = -1;
    block_entity_use_result_t result = {};
    // False means that the use was not handled. The op itself exists even though the script
    // defines no on_use.
    EXPECT_FALSE(plain->ops.use(plain, instance, &ctx, &stack, &result));
    destroy(plain, instance);
}

TEST_F(EntityVm, RegistrationErrorsEndOnlyTheirScript)
{
    struct case_t {
        const char *script;
        const char *message;
    } cases[] = {
        {"BlockEntities.register('ns:nocreate', {tick = function() end})",
         "BlockEntities.register('ns:nocreate'): the handler table needs a create function"},
        {"BlockEntities.register('', {create = function() return {} end})",
         "BlockEntities.register(''): registry refused it"},
        {"BlockEntities.register({}, {})", "bad argument #1 to 'register'"},
        {"BlockEntities.register('ns:notable', 'x')", "bad argument #2 to 'register'"},
    };
    int i = 0;
    // Each faulty call gets a file of its own, bad0 to bad3, so an error that ended more than its
    // own script would also take ns:good down.
    for (const case_t &c : cases)
        script("bad" + std::to_string(i++), c.script);
    script("good", "BlockEntities.register('ns:good', {create = function() return {} end})");
    start();
    std::string text = take();
    for (const case_t &c : cases)
        EXPECT_NE(text.find(c.message), std::string::npos) << c.message << "\n" << text;
    // Five files are run, and the count covers those that reached their end, here just the good
    // one.
    EXPECT_NE(text.find("Ran 1 entity script(s)"), std::string::npos) << text;
    EXPECT_EQ(type("ns:nocreate"), nullptr);
    EXPECT_NE(type("ns:good"), nullptr);
}

TEST_F(EntityVm, StateIsSavedAsLengthAndCompactJsonAndLoadedBack)
{
    script("box", "BlockEntities.register('ns:box', {create = function(config)\n"
                  "  return {size = config and config.size or 0, label = 'a b', list = {1, 2}} end,\n"
                  "  tick = function(s) s.size = s.size + 1 return true end})\n"
                  "BlockEntities.register('ns:seq', {create = function() return {1, 2, 3} end})\n"
                  "BlockEntities.register('ns:nan', {create = function() return {x = 0/0} end})\n"
                  "BlockEntities.register('ns:bare', {create = function(c) return {got = c == nil} end})\n"
                  "BlockEntities.register('ns:bin', {create = function() return {s = 'a\\255'} end})\n");
    start();
    const block_entity_type_t *box = type("ns:box");
    ASSERT_NE(box, nullptr);
    // The whole configuration object reaches create, which takes its size from it; without a
    // configuration the script falls back to 0.
    void *fresh = create(box, "{\"type\":\"ns:box\",\"size\":4}");
    ASSERT_NE(fresh, nullptr);
    std::string saved = save(box, fresh);
    json_doc_t document;
    // Parsed rather than compared as text, because the order in which Lua walks a table's keys is
    // not fixed.
    ASSERT_TRUE(json_parse(&document, saved.data(), saved.size(), nullptr, nullptr)) << saved;
    // The first space in the text has to be the one inside the label "a b", so nothing before it
    // was padded.
    EXPECT_EQ(saved.find(' ', 0), saved.find("a b") + 1) << "compact text: " << saved;
    EXPECT_EQ(document["size"].GetInt(), 4);
    EXPECT_STREQ(document["label"].GetString(), "a b");
    EXPECT_EQ(document["list"].Size(), 2u);

    // Loaded and never used: the exact bytes go back out.
    const std::string odd = "{ \"size\" : 7.0 ,\"label\":\"z\" }";
    // The odd spacing of this text would be lost in a rewrite, so getting equal bytes back shows
    // that an unused state is not rebuilt from its table.
    void *loaded = load(box, odd);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(save(box, loaded), odd);
    // Used once: the state table is written anew.
    EXPECT_TRUE(box->ops.tick(box, loaded, &ctx));
    // The loaded 7 plus the one tick above gives 8, so the tick worked on the loaded state and not
    // on a new one from create.
    EXPECT_NE(save(box, loaded).find("\"size\":8"), std::string::npos) << save(box, loaded);

    // Text that does not load is kept as read, written back unchanged, and
    // its entity stays idle; said once.
    for (const char *bad : {"{broken", "", "5", "{\"label\":\"\xff\"}"}) {
        // The four texts fail in different ways: malformed JSON, no text at all, valid JSON that
        // is not a table, and a string holding a byte that is not UTF-8.
        SCOPED_TRACE(bad);
        void *instance = load(box, bad);
        ASSERT_NE(instance, nullptr);
        // Empties the log, so that the count below covers just the two ticks and the view.
        take();
        EXPECT_FALSE(box->ops.tick(box, instance, &ctx));
        EXPECT_EQ(view(box, instance).find("\"size\""), std::string::npos);
        EXPECT_FALSE(box->ops.tick(box, instance, &ctx));
        // Two ticks and a view touch the unusable state, yet the message may appear once;
        // otherwise an idle entity would fill the log at the tick rate.
        EXPECT_EQ(content_lua::count_of(take(), "The saved state of the '"), 1u) << logged;
        EXPECT_NE(logged.find("does not load ("), std::string::npos) << logged;
        EXPECT_NE(logged.find("it is kept as saved and the entity stays idle"), std::string::npos) << logged;
        // Keeping the bytes matters most here: a state that this script cannot read is not
        // overwritten by the next save.
        EXPECT_EQ(save(box, instance), bad);
        destroy(box, instance);
    }
    // A short buffer loads nothing.
    uint8_t shorter[6] = {9, 0, 0, 0, '{', '}'};
    // The prefix announces 9 bytes of text while 2 follow, so deserialize has to give null instead
    // of reading past the end.
    net_buffer_t buffer = net_buffer_reader(shorter, sizeof(shorter));
    EXPECT_EQ(box->ops.deserialize(box, &buffer), nullptr);

    // A pure sequence is saved as an array and comes back as that sequence.
    const block_entity_type_t *seq = type("ns:seq");
    void *list = create(seq);
    EXPECT_EQ(save(seq, list), "[1,2,3]");
    void *back = load(seq, save(seq, list));
    // rfind with position 0 is a starts-with test: the view puts the type's name ahead of
    // everything else, for a state that is an array as well.
    EXPECT_EQ(view(seq, back).rfind("{\"type\":\"ns:seq\",", 0), 0u);
    EXPECT_TRUE(seq->ops.tick == nullptr);
    EXPECT_EQ(save(seq, back), "[1,2,3]");

    // A string that is not UTF-8 cannot be saved: the last save (none yet
    // here) is written instead, and the failure is said once per entity.
    const block_entity_type_t *bin = type("ns:bin");
    // The Lua escape \255 is a single byte 0xFF, which does not occur in valid UTF-8.
    void *raw = create(bin);
    take();
    EXPECT_EQ(save(bin, raw), "{}");
    EXPECT_EQ(save(bin, raw), "{}");
    // Two failed saves and one message, counted per entity. The NaN warning below is counted per
    // type instead.
    EXPECT_EQ(content_lua::count_of(take(), "ns:bin: an entity's state cannot be written as JSON"), 1u) << logged;

    // NaN is saved as null, with one warning for the type.
    const block_entity_type_t *nan = type("ns:nan");
    // Two instances are needed to tell a warning per type from one per entity: each is saved once
    // and a single line may appear.
    void *a = create(nan);
    void *b = create(nan);
    take();
    EXPECT_EQ(save(nan, a), "{\"x\":null}");
    EXPECT_EQ(save(nan, b), "{\"x\":null}");
    EXPECT_EQ(content_lua::count_of(take(), "ns:nan: a state number that is NaN or infinite was saved as null"), 1u)
        << logged;

    // A bare type name gives create no configuration.
    const block_entity_type_t *bare = type("ns:bare");
    void *plain = create(bare, "");
    // The script stores c == nil, so true shows that an empty configuration text arrives as nil
    // and not as an empty table.
    EXPECT_EQ(save(bare, plain), "{\"got\":true}");

    for (void *instance : {fresh, loaded})
        destroy(box, instance);
    destroy(seq, list);
    destroy(seq, back);
    destroy(bin, raw);
    destroy(nan, a);
    destroy(nan, b);
    destroy(bare, plain);
    // Lets go of state references that destroy() may have queued instead of releasing at once.
    entity_vm_unrefs_drain();
}

TEST_F(EntityVm, HandlerErrorsAndBadResultsAreLoggedWithTheirType)
{
    script("bad", "BlockEntities.register('ns:bad', {create = function() return {} end,\n"
                  "  tick = function() error('boiler cracked') end})\n"
                  "BlockEntities.register('ns:nottable', {create = function() return 5 end})\n"
                  "BlockEntities.register('ns:throws', {create = function() error('no config') end})\n");
    start();
    const block_entity_type_t *bad = type("ns:bad");
    void *instance = create(bad);
    ASSERT_NE(instance, nullptr);
    take();
    // An error inside tick becomes a false result and a log line that starts with the type and
    // handler name; it does not reach the caller in any other way.
    EXPECT_FALSE(bad->ops.tick(bad, instance, &ctx));
    EXPECT_NE(take().find("ns:bad.tick: "), std::string::npos) << logged;
    EXPECT_NE(logged.find("boiler cracked"), std::string::npos) << logged;
    // A create that returns 5 and one that throws both end in a null instance, so callers have one
    // failure to check for. The log tells the two apart.
    EXPECT_EQ(create(type("ns:nottable")), nullptr);
    EXPECT_NE(take().find("ns:nottable.create must return a table"), std::string::npos) << logged;
    EXPECT_EQ(create(type("ns:throws")), nullptr);
    EXPECT_NE(take().find("ns:throws.create: "), std::string::npos) << logged;
    destroy(bad, instance);
}

TEST_F(EntityVm, HandlerThatNeverReturnsIsStoppedByTheBudget)
{
    // n is raised before the loop, and the change stays in the state table when the call is cut
    // off. The first tick therefore spins at n = 1, and the second sees n = 2 and returns.
    script("spin", "BlockEntities.register('ns:spin', {create = function() return {n = 0} end,\n"
                   "  tick = function(s) s.n = s.n + 1 if s.n == 1 then while true do end end return true end})\n");
    start();
    const block_entity_type_t *spin = type("ns:spin");
    void *instance = create(spin);
    ASSERT_NE(instance, nullptr);
    take();
    // The call has to come back at all for the test to go on: the endless loop is ended by an
    // error from the budget and reported like other handler errors.
    EXPECT_FALSE(spin->ops.tick(spin, instance, &ctx));
    EXPECT_NE(take().find("ns:spin.tick: "), std::string::npos) << logged;
    EXPECT_NE(logged.find("budget"), std::string::npos) << logged;
    // The VM goes on: the next call runs normally.
    EXPECT_TRUE(spin->ops.tick(spin, instance, &ctx));
    destroy(spin, instance);
}

TEST_F(EntityVm, ReloadRerunsScriptsAndLiveInstancesCallTheNewHandlers)
{
    script("lamp", "BlockEntities.register('ns:lamp', {create = function() return {n = 0} end,\n"
                   "  tick = function(s) s.n = s.n + 1 return true end})\n");
    start();
    uint16_t id = block_entity_type_index("ns:lamp");
    const block_entity_type_t *lamp = type("ns:lamp");
    void *instance = create(lamp);
    // The old handler leaves n at 1, which the 101 expected below builds on.
    EXPECT_TRUE(lamp->ops.tick(lamp, instance, &ctx));
    script("lamp", "BlockEntities.register('ns:lamp', {create = function() return {n = 0} end,\n"
                   "  tick = function(s) s.n = s.n + 100 return false end})\n");
    take();
    world.reload();
    // The reload alone does not run the scripts again; that happens in this call.
    entity_vm_scripts_run_if_dirty();
    EXPECT_NE(take().find("Assets reloaded: re-running the entity scripts"), std::string::npos) << logged;
    EXPECT_NE(logged.find("Ran 1 entity script(s), 1 Lua type(s) registered"), std::string::npos) << logged;
    // The type keeps its numeric id when its name registers again, so ids held elsewhere still
    // mean the same type.
    EXPECT_EQ(block_entity_type_index("ns:lamp"), id);
    lamp = type("ns:lamp");
    EXPECT_FALSE(lamp->ops.tick(lamp, instance, &ctx));
    // 1 from the old handler plus 100 from the new one: the live instance kept its state and
    // changed its code. A state made anew would give 100.
    EXPECT_EQ(save(lamp, instance), "{\"n\":101}");
    // Only once per load.
    entity_vm_scripts_run_if_dirty();
    EXPECT_EQ(take().find("re-running"), std::string::npos) << logged;
    destroy(lamp, instance);
}

TEST_F(EntityVm, PrintJoinsItsArgumentsWithTabs)
{
    // Covers a value that is not a string or number, a call without arguments and a line longer
    // than the print buffer takes.
    script("talk", "print(1, nil, 'x')\nprint()\nprint(string.rep('y', 2000))\n");
    start();
    std::string text = take();
    // nil is shown as "(non-string)" because print does not run its arguments through tostring;
    // the number 1 is written as it is.
    EXPECT_NE(text.find("1\t(non-string)\tx\n"), std::string::npos) << text;
    EXPECT_NE(text.find(std::string(1023, 'y') + "\n"), std::string::npos);
    // The check above would also match the tail of a longer line. Finding no run of 1024 shows
    // that the 2000 characters were cut to exactly 1023.
    EXPECT_EQ(text.find(std::string(1024, 'y')), std::string::npos);
}

TEST_F(EntityVm, TooltipIsCutFromTheEndUntilItFits)
{
    // Thirty lines of 41 or 42 characters are far more than the buffer holds, so the list must be
    // shortened. Cutting the finished text instead would leave JSON that does not parse.
    script("tip", "BlockEntities.register('ns:tip', {create = function() return {} end,\n"
                  "  tooltip = function() local t = {} for i = 1, 30 do t[i] = string.rep('w', 40) .. i end "
                  "return t end})\n"
                  "BlockEntities.register('ns:tipobj', {create = function() return {} end,\n"
                  "  tooltip = function() return {a = 1} end})\n");
    start();
    const block_entity_type_t *tip = type("ns:tip");
    void *instance = create(tip);
    char buffer[EVM_TOOLTIP_BYTES];
    ASSERT_TRUE(tip->ops.tooltip(tip, instance, buffer, sizeof(buffer)));
    size_t length = strlen(buffer);
    EXPECT_LT(length, sizeof(buffer));
    json_doc_t document;
    ASSERT_TRUE(json_parse(&document, buffer, length, nullptr, nullptr)) << buffer;
    ASSERT_TRUE(document.IsArray());
    EXPECT_EQ(document.Size(), 8u) << buffer;
    EXPECT_STREQ(document[0].GetString(), (std::string(40, 'w') + "1").c_str());
    const block_entity_type_t *object = type("ns:tipobj");
    void *other = create(object);
    // {a = 1} becomes a JSON object and not a list of lines, so the tooltip is refused.
    EXPECT_FALSE(object->ops.tooltip(object, other, buffer, sizeof(buffer)));
    destroy(tip, instance);
    destroy(object, other);
}

TEST_F(EntityVm, ActionsGetTheirArgumentsAsTables)
{
    // Counts how many tables lie below args.v, and notes whether args came in empty. Storing
    // a.hand adds a key to the state only when the hand is not nil.
    script("panel", "BlockEntities.register('ns:panel', {create = function() return {} end,\n"
                    "  on_action = function(s, ctx, a)\n"
                    "    local depth, t = 0, a.args.v while type(t) == 'table' do depth = depth + 1 t = t.v end\n"
                    "    s.last = a.name s.empty = next(a.args) == nil s.depth = depth s.hand = a.hand\n"
                    "    return {give = {item = 'ns:coin', count = 2}} end})\n");
    start();
    const block_entity_type_t *panel = type("ns:panel");
    void *instance = create(panel);
    std::string deep;
    for (int i = 0; i < 100; i++)
        deep += "{\"v\":";
    // A hundred objects nested through "v". The arguments are cut at 64 levels: args itself is the
    // first, so the handler, which starts counting at args.v, finds 63.
    deep += "1" + std::string(100, '}');
    // Ten thousand nested arrays, to show that depth in the input does not exhaust the stack. Like
    // "[1,2,3]", this is not an object, so the handler is given an empty table.
    std::string deeper(10000, '[');
    deeper += std::string(10000, ']');
    struct case_t {
        const char *args;
        const char *state;
    } cases[] = {
        {"[1,2,3]", "{\"depth\":0,\"empty\":true,\"last\":\"go\"}"},
        {"", "{\"depth\":0,\"empty\":true,\"last\":\"go\"}"},
        {"{\"v\":{\"v\":2}}", "{\"depth\":1,\"empty\":false,\"last\":\"go\"}"},
        {deep.c_str(), "{\"depth\":63,\"empty\":false,\"last\":\"go\"}"},
        {deeper.c_str(), "{\"depth\":0,\"empty\":true,\"last\":\"go\"}"},
    };
    for (const case_t &c : cases) {
        // Hand 255 reaches the script as nil, which is why no expected state has a "hand" key.
        block_entity_action_t action = {"go", c.args, 255, "", 0, UINT32_MAX, nullptr};
        block_entity_give_t give = {};
        EXPECT_TRUE(panel->ops.action(panel, instance, &ctx, &action, &give));
        EXPECT_STREQ(give.item, "ns:coin");
        EXPECT_EQ(give.count, 2u);
        // The op may have put an item state into give, and the caller has to free it. The next
        // round starts from a cleared give.
        item_state_free(&give.state);
        json_doc_t document;
        std::string saved = save(panel, instance);
        ASSERT_TRUE(json_parse(&document, saved.data(), saved.size(), nullptr, nullptr));
        json_doc_t expected;
        ASSERT_TRUE(json_parse(&expected, c.state, strlen(c.state), nullptr, nullptr));
        // Compared as parsed documents, because the order of keys in the saved text is not fixed.
        EXPECT_TRUE(document == expected) << saved << " for args of " << strlen(c.args) << " bytes";
    }
    destroy(panel, instance);
}

TEST_F(EntityVm, SlotsFluidsAndUseReadTheirHandlersResults)
{
    // The handlers answer with amounts that are out of range on purpose: 5 for a put of 2, ten
    // more than asked for on a take, and -3 for a use. The checks show what the ops make of them.
    script("chest", "BlockEntities.register('ns:chest', {create = function() return {} end,\n"
                    "  slots = function(s) return {{item = 'ns:coal', count = 3, accepts = '*'}, "
                    "{item = 'ns:ore', count = 0}, 'none'} end,\n"
                    "  on_put = function(s, ctx, o) s.puts = (s.puts or 0) + 1 if o.item == 'ns:ore' then "
                    "return 0, 'refused.ore' end return 5 end,\n"
                    "  on_take = function(s, ctx, r) return r.count + 10, {temperature = 50} end,\n"
                    "  on_fluid_put = function(s, ctx, f) return f.phase == 'gas' end,\n"
                    "  on_fluid_take = function(s, ctx, r) return {id = 'ns:steam', phase = 'gas'} end,\n"
                    "  on_use = function(s, ctx, u) if u.item == 'ns:key' then return nil, 'use.locked' end "
                    "return -3, true end})\n");
    start();
    const block_entity_type_t *chest = type("ns:chest");
    void *instance = create(chest);
    const char *item = nullptr;
    uint32_t count = 0;
    const item_state_t *state = nullptr;
    const char *accepts = nullptr;
    ASSERT_TRUE(chest->ops.slot_get(chest, instance, 0, &item, &count, &state, &accepts));
    EXPECT_STREQ(item, "ns:coal");
    EXPECT_EQ(count, 3u);
    EXPECT_STREQ(accepts, "*");
    ASSERT_TRUE(chest->ops.slot_get(chest, instance, 1, &item, &count, &state, &accepts));
    // A slot with a count of 0 reads as empty, with a null item, although its table names
    // 'ns:ore'.
    EXPECT_EQ(item, nullptr);
    EXPECT_EQ(count, 0u);
    // An entry that is not a table still counts as a slot, so index 2 can be read. Index 3 lies
    // past the end of the list and gives false.
    EXPECT_TRUE(chest->ops.slot_get(chest, instance, 2, &item, &count, &state, &accepts));
    EXPECT_FALSE(chest->ops.slot_get(chest, instance, 3, &item, &count, &state, &accepts));

    block_entity_stack_t stack = {"ns:coal", 10, nullptr, 0, nullptr, 290.0f, nullptr, -1};
    const char *refusal = nullptr;
    // A part of the stack may be accepted: the handler answers 5, and 5 of the 10 offered are
    // taken.
    EXPECT_EQ(chest->ops.slot_put(chest, instance, &ctx, 0, &stack, &refusal), 5u);
    stack.count = 2;
    // The handler still answers 5, but the result is held to the 2 that were offered, so more
    // items than exist cannot be taken from the giver.
    EXPECT_EQ(chest->ops.slot_put(chest, instance, &ctx, 0, &stack, &refusal), 2u);
    stack.item = "ns:ore";
    EXPECT_EQ(chest->ops.slot_put(chest, instance, &ctx, 0, &stack, &refusal), 0u);
    EXPECT_STREQ(refusal, "refused.ore");
    item_state_t payload = {};
    ASSERT_TRUE(item_state_payload_set(&payload, "ns:book", "abc", 3));
    stack.state = &payload;
    // A stack that carries a payload is turned down before the script is asked. The zero alone
    // would not show it, since 'ns:ore' is refused anyway; the count of puts below does.
    EXPECT_EQ(chest->ops.slot_put(chest, instance, &ctx, 0, &stack, &refusal), 0u);
    item_state_free(&payload);
    // Four puts were tried and the handler counted 3, so the one with the payload did not reach
    // it.
    EXPECT_NE(save(chest, instance).find("\"puts\":3"), std::string::npos) << save(chest, instance);

    item_state_t taken = {};
    // The handler answers 4 + 10 = 14 and the op gives the 4 that were asked for, so a script
    // cannot hand out more than the request.
    EXPECT_EQ(chest->ops.slot_take(chest, instance, &ctx, 0, 4, &taken), 4u);
    // Scripts speak in degrees Celsius and the engine in kelvin: 50 + 273.15 = 323.15.
    EXPECT_NEAR(taken.temperature, 323.15f, 0.01f);
    item_state_free(&taken);

    uint16_t steam = blocks_id_get("ns:steam");
    ASSERT_NE(steam, 0);
    // The 1 after the block id marks a gas, which the handler sees as phase 'gas' and accepts. The
    // next call passes 0 and is refused by the script.
    EXPECT_TRUE(chest->ops.fluid_put(chest, instance, &ctx, BLOCK_ENTITY_FACE_TOP, steam, 1, 400.0f));
    EXPECT_FALSE(chest->ops.fluid_put(chest, instance, &ctx, BLOCK_ENTITY_FACE_TOP, steam, 0, 400.0f));
    // The handler would accept this as a gas, so the refusal comes from the op, which does not
    // pass on an id that belongs to no block.
    EXPECT_FALSE(chest->ops.fluid_put(chest, instance, &ctx, BLOCK_ENTITY_FACE_TOP, 60000, 1, 400.0f));
    uint8_t gas = 0;
    // Starts at 1 so that the 0 expected below must have been written by the op; the handler names
    // no temperature.
    float kelvin = 1;
    EXPECT_EQ(chest->ops.fluid_take(chest, instance, &ctx, 0, 0, 1, &gas, &kelvin), steam);
    EXPECT_EQ(gas, 1);
    EXPECT_EQ(kelvin, 0.0f);

    block_entity_use_result_t result = {};
    block_entity_stack_t hand = {"ns:coal", 1, nullptr, 0, nullptr, 290.0f, nullptr, -1};
    EXPECT_TRUE(chest->ops.use(chest, instance, &ctx, &hand, &result));
    // The handler's -3 is raised to 0, so a use cannot add items to the hand. Its second result,
    // true, asks for the window to be shown.
    EXPECT_EQ(result.taken, 0u);
    EXPECT_EQ(result.show, 1);
    hand.item = "ns:key";
    // A refused use still counts as handled: the op returns true and the reason travels in
    // result.refusal.
    EXPECT_TRUE(chest->ops.use(chest, instance, &ctx, &hand, &result));
    EXPECT_STREQ(result.refusal, "use.locked");
    destroy(chest, instance);
}

TEST_F(EntityVm, EntityCtxCarriesTheCellAndChecksItsArguments)
{
    // The parts that should succeed come before the last vent call, which raises an error in every
    // case below. Their results are still saved, because the state table was changed before the
    // error.
    script("vent", "BlockEntities.register('ns:vent', {create = function() return {} end,\n"
                   "  tick = function(s, ctx)\n"
                   "    s.at = ctx.x .. ',' .. ctx.y .. ',' .. ctx.z s.slots = ctx[1] .. ctx[2] s.dt = ctx.dt\n"
                   "    s.zero = ctx:vent('ns:steam', 0)\n"
                   "    ctx.x = 99 s.nothing = ctx:at(0, 0, 0) == nil\n"
                   "    ctx:vent(s.gas, s.q) return true end})\n");
    start();
    const block_entity_type_t *vent = type("ns:vent");
    void *instance = create(vent);
    struct case_t {
        const char *state;
        const char *message;
    } cases[] = {
        {"{\"gas\":\"ns:steam\",\"q\":2.5}", ": vent: the quantity is a whole number of layers"},
        {"{\"gas\":\"ns:steam\",\"q\":-1}", ": vent: the quantity is a whole number of layers"},
        {"{\"gas\":\"ns:steam\",\"q\":268435456}", ": vent: the quantity is a whole number of layers"},
        {"{\"gas\":\"ns:nope\",\"q\":1}", ": ctx:vent: unknown block 'ns:nope'"},
        {"{\"gas\":\"ns:steam\",\"q\":\"lots\"}", ": bad argument #2 to 'vent'"},
    };
    for (const case_t &c : cases) {
        json_doc_t document;
        ASSERT_TRUE(json_parse(&document, c.state, strlen(c.state), nullptr, nullptr));
        // Puts the case's gas and q into the live instance, where the tick's last line reads them.
        ASSERT_TRUE(vent->ops.from_json(vent, instance, &document, &document));
        take();
        EXPECT_FALSE(vent->ops.tick(vent, instance, &ctx)) << c.state;
        EXPECT_NE(take().find("ns:vent.tick: "), std::string::npos) << logged;
        EXPECT_NE(logged.find(c.message), std::string::npos) << c.message << "\n" << logged;
    }
    std::string saved = save(vent, instance);
    // The script sets ctx.x to 99 in each tick, yet after five ticks the position still reads 10,
    // so a change to ctx does not last into the next call.
    EXPECT_NE(saved.find("\"at\":\"10,20,30\""), std::string::npos) << saved;
    EXPECT_NE(saved.find("\"slots\":\"010\""), std::string::npos) << saved;
    // Venting nothing is not an error: a quantity of 0 answers false, while a negative or
    // fractional one raises an error.
    EXPECT_NE(saved.find("\"zero\":false"), std::string::npos) << saved;
    EXPECT_NE(saved.find("\"nothing\":true"), std::string::npos) << saved;
    destroy(vent, instance);
    entity_vm_unrefs_drain();
}

TEST_F(EntityVm, DestroyWithoutTheEditLockQueuesTheReleaseForTheTick)
{
    script("crate", "BlockEntities.register('ns:crate', {create = function() return {n = 1} end})\n");
    start();
    const block_entity_type_t *crate = type("ns:crate");
    void *instance = create(crate);
    ASSERT_NE(instance, nullptr);
    // Read before the destroy, as the instance must not be touched afterwards. The number is the
    // registry key under which the VM holds the state table.
    int32_t reference = ((evm_inst_t *)instance)->state;
    // A second thread does not hold the edit lock, so destroy must leave the Lua state alone and
    // queue the release. The join makes sure that it has finished before the registry is looked
    // at.
    std::thread([&] { destroy(crate, instance); }).join();
    lua_State *L = entity_vm_state();
    lua_rawgeti(L, LUA_REGISTRYINDEX, reference);
    EXPECT_TRUE(lua_istable(L, -1)) << "released before the drain";
    lua_pop(L, 1);
    entity_vm_unrefs_drain();
    lua_rawgeti(L, LUA_REGISTRYINDEX, reference);
    // Asks for something other than a table and not for nil, since a key released by luaL_unref
    // can hold a number of its free list.
    EXPECT_FALSE(lua_istable(L, -1)) << "still held after the drain";
    lua_pop(L, 1);
}

TEST_F(EntityVm, EntityPushAnswersOnlyInsideTheVm)
{
    start();
    lua_State *other = luaL_newstate();
    // For a foreign Lua state the answer is 0 and its stack stays as it was, so references of one
    // VM do not leak into another.
    EXPECT_EQ(entity_vm_entity_push(other, 0, 0, 0, 0), 0);
    EXPECT_EQ(lua_gettop(other), 0);
    lua_close(other);
    lua_State *L = entity_vm_state();
    int top = lua_gettop(L);
    // One value is pushed inside the VM even when the cell has no entity; it is nil then.
    EXPECT_EQ(entity_vm_entity_push(L, 0, 0, 0, 0), 1);
    EXPECT_TRUE(lua_isnil(L, -1));
    lua_settop(L, top);
    EXPECT_TRUE(entity_vm_document());
}

// The real server runs the entity scripts of its assets at start and again on
// the tick after an asset reload.
TEST(EntityVmServer, ServerRunsEntityScriptsAndRerunsThemAfterAReload)
{
    temp_dir_t dir;
    std::filesystem::path assets = std::filesystem::path(dir.path()) / "assets";
    // The base assets are copied, so the test can add its own script without touching the source
    // tree.
    std::filesystem::copy(std::string(MAPLORN_BASE_ASSETS_DIR), assets,
                          std::filesystem::copy_options::recursive);
    dir.write("assets/test/scripts/entities/lamp.lua",
              "BlockEntities.register('test:lamp', {create = function() return {} end, "
              "tick = function() return false end})\n");
    net_test_server_t server;
    // Must be set before start(), as the reload is later typed into the server's console.
    server.console = true;
    ASSERT_TRUE(server.start(dir, {"--assets-dir=" + assets.string()}));
    EXPECT_TRUE(server.wait_log("Registered Lua block entity type 'test:lamp' (ticking)"));
    // The base content's hand-operated blocks are the other script and two types.
    EXPECT_TRUE(server.wait_log("Ran 2 entity script(s), 3 Lua type(s) registered"));
    ASSERT_TRUE(server.console_line("reload()"));
    EXPECT_TRUE(server.wait_log("Assets reloaded: re-running the entity scripts"));
    EXPECT_EQ(server.stop(), 0);
    // Counted after the server has stopped, when its log is complete: one registration at the
    // start and one after the reload.
    EXPECT_EQ(content_lua::count_of(server.log(), "Registered Lua block entity type 'test:lamp'"), 2u)
        << server.log();
}

// A scripted furnace: a counter its tick advances, one fuel slot, and actions
// that mark the state and measure how deep a nested argument arrived.
const char *const k_furnace_script =
    "BlockEntities.register('test:furnace', {\n"
    "  create = function() return {burn = 0, fuel = 0} end,\n"
    "  tick = function(state) state.burn = state.burn + 1 return true end,\n"
    "  slots = function(state)\n"
    "    if state.fuel > 0 then return {{item = 'base:flint', count = state.fuel}} end\n"
    "    return {{}}\n"
    "  end,\n"
    "  on_put = function(state, ctx, stack) state.fuel = state.fuel + stack.count return stack.count end,\n"
    "  on_take = function(state, ctx, request)\n"
    "    local n = math.min(state.fuel, request.count) state.fuel = state.fuel - n return n\n"
    "  end,\n"
    "  on_action = function(state, ctx, action)\n"
    "    if action.name == 'mark' then state.mark = action.args.v return true end\n"
    "    if action.name == 'deep' then\n"
    "      local depth, t = 0, action.args\n"
    "      while type(t) == 'table' do depth = depth + 1 t = t.a or t[1] end\n"
    "      state.depth = depth return true\n"
    "    end\n"
    "    return false\n"
    "  end,\n"
    "})\n";

// The furnace block: the chest's look with the scripted type bound.
const char *const k_furnace_block =
    "{\"kind\": \"modeled\", \"model\": \"base:models/blocks/chest\", \"texture\": \"base:blocks/chest\","
    " \"material\": \"base:oak\", \"block_entity\": {\"type\": \"test:furnace\"},"
    " \"properties\": {\"density\": {\"solid\": 400}, \"hardness\": 2},"
    " \"item_def\": {\"components\": {\"stack_size\": 16}}}";

// The JSON text of the next view of the cell whose text passes test, within ms.
template <typename F> bool furnace_view(net_test_client_t &client, const int32_t c[3], F test, std::string *json,
                                        int ms = 8000)
{
    // One deadline for the whole search. Each wait gets the time that is left, so a steady stream
    // of views that fail the test cannot stretch it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    net_test_frame_t frame;
    for (;;) {
        const int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                             until - std::chrono::steady_clock::now())
                             .count();
        if (left <= 0 || !client.wait_for(PACKET_BLOCK_ENTITY_VIEW, &frame, left))
            return false;
        // Packets set aside in skipped are lost here, so a caller cannot look for them after
        // waiting for a view.
        client.skipped.clear();
        packet_block_entity_view_header_t h{};
        // The JSON is the last h.length bytes of the payload: with 120 bytes and a length of 100
        // it starts at byte 20. The length is checked first, because a larger one would make that
        // subtraction wrap around.
        if (!net_test_client_t::decode(frame, packet_block_entity_view_header_read, &h) || h.x != c[0] ||
            h.y != c[1] || h.z != c[2] || h.length > frame.payload.size())
            continue;
        *json = std::string((const char *)frame.payload.data() + frame.payload.size() - h.length, h.length);
        // json is filled before the test, so after a timeout it holds the last view that was
        // turned down, for the failure message.
        if (test(*json))
            return true;
    }
}

// A whole number member of the view's JSON text; -1 when absent.
long view_number(const std::string &json, const char *key)
{
    // The quotes and the colon keep a key from matching inside a longer one. The first match in
    // the text counts, and strtol stops at the first character that is not a digit: "fuel":3}
    // gives 3.
    const std::string needle = std::string("\"") + key + "\":";
    const size_t at = json.find(needle);
    return at == std::string::npos ? -1 : std::strtol(json.c_str() + at + needle.size(), nullptr, 10);
}

bool furnace_join(net_test_client_t &client, const net_test_server_t &server,
                  packet_handshake_response_t *response)
{
    uint8_t uuid[16];
    // Both joins use the same uuid and name, so the restarted server meets the same player again.
    net_test_uuid(1, uuid);
    net_test_assets_t assets;
    net_test_frame_t frame;
    // The steps depend on each other, and && ends the join at the first one that fails. Waiting
    // for the server's own godmode packet makes sure the mode is set before the test goes on.
    return client.connect(server.port) && client.handshake("alice", uuid, response) &&
           response->status == PACKET_HANDSHAKE_ACCEPTED && client.assets_sync(0, {}, &assets) &&
           client.send_packet(PACKET_GODMODE, packet_godmode_write, packet_godmode_t{1}) &&
           client.wait_for(PACKET_GODMODE, &frame);
}

// The first height at or below the cell's with more than air beneath it, asked
// of the console; INT32_MIN without an answer. The spawn stands on the
// generator's rounded surface, which can leave an open cell under it, and a
// block placed over that cell falls.
int32_t furnace_floor(net_test_server_t &server, const int32_t c[3])
{
    // The coordinates make the marker particular to this question, for instance @floor4_-7, so it
    // can be found among the server's other output.
    const std::string tag = "@floor" + std::to_string(c[0]) + "_" + std::to_string(c[2]);
    char line[320];
    // Starts at the cell's height and goes down while the cell beneath is gas, for at most 64
    // blocks. From 70, with gas at 69 and 68 and rock at 67, it prints 68.
    snprintf(line, sizeof line,
             "local d, y = Worlds.current():dim(), %d while y > %d and d:getBlock({x = %d, y = y - 1, z = %d}).phase "
             "== 'gas' do y = y - 1 end print('%s', y)",
             c[1], c[1] - 64, c[0], c[2], tag.c_str());
    if (!server.console_line(line))
        return INT32_MIN;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
        const std::string out = server.output();
        // print puts a tab between its arguments. Should the console echo the command, the marker
        // is followed by a quote there, so the echo is not taken for the answer.
        const size_t at = out.find(tag + "\t");
        // Waits for the end of the line as well, or a half-written 68 could be read as 6.
        if (at != std::string::npos && out.find('\n', at) != std::string::npos)
            return (int32_t)std::strtol(out.c_str() + at + tag.size() + 1, nullptr, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return INT32_MIN;
}

bool furnace_interact(net_test_client_t &client, const int32_t c[3], uint8_t kind, const char *action = "",
                      const std::string &argument = "")
{
    packet_block_entity_interact_t r{};
    r.x = c[0], r.y = c[1], r.z = c[2];
    r.kind = kind;
    // Opening uses 255, as no hand takes part; the other kinds send hand 1.
    r.hand = kind == PACKET_INTERACT_OPEN ? 255 : 1;
    snprintf(r.action, sizeof r.action, "%s", action);
    // snprintf cuts text that is too long for the field without a sign. The 93-level argument
    // below is 190 bytes; the far longer one is therefore written into the packet by hand.
    snprintf(r.argument, sizeof r.argument, "%s", argument.c_str());
    // Moves 3 items from the player's left hand into the block: the test puts 10 flint there and
    // then expects the furnace's fuel to be 3. The block's slot stays 0 from the cleared struct.
    if (kind == PACKET_INTERACT_FROM_ENTITY) {
        r.count = 3;
        snprintf(r.player_slot, sizeof r.player_slot, "base:left_hand");
    }
    return client.send_packet(PACKET_BLOCK_ENTITY_INTERACT, packet_block_entity_interact_write, r);
}

TEST(EntityVmServer, ScriptedFurnaceKeepsItsStateThroughARestartAndAReload)
{
    // The client side needs the block ids the server will use: the same assets.
    content_lua::content_t content;
    std::filesystem::copy(std::string(MAPLORN_BASE_ASSETS_DIR), content.dir.path(),
                          std::filesystem::copy_options::recursive);
    content.write("test/scripts/entities/furnace.lua", k_furnace_script);
    content.write("test/blocks/furnace.json", k_furnace_block);
    content.start();
    // The local content is needed just for this id. It is stopped before the server starts, but
    // its folder stays in use as the server's assets folder, so content has to outlive the server.
    const uint16_t furnace = blocks_id_get("test:furnace");
    content.stop();
    ASSERT_NE(furnace, 0u);

    temp_dir_t dir;
    // Used for both starts, so the second run sees the same assets, operator and seed on top of
    // the saved world.
    const std::vector<std::string> args = {"--assets-dir=" + content.dir.path(), "--op=alice", "--world.seed=7"};
    net_test_server_t server;
    server.console = true;
    ASSERT_TRUE(server.start(dir, args));
    ASSERT_TRUE(server.wait_log("Registered Lua block entity type 'test:furnace' (ticking)")) << server.log();

    int32_t c[3];
    // Carries the last counter seen over the restart.
    long burned = 0;
    {
        // The inner scope ends the first client's connection before the server is stopped.
        net_test_client_t client;
        packet_handshake_response_t response{};
        ASSERT_TRUE(furnace_join(client, server, &response)) << server.log();
        // floor and not a plain cast, which rounds toward zero: a spawn at -3.5 lies in cell -4,
        // and the cast would give -3.
        c[0] = (int32_t)std::floor(response.spawn_x), c[1] = (int32_t)std::floor(response.spawn_y),
        c[2] = (int32_t)std::floor(response.spawn_z);
        // The x and z of the spawn are kept and the height is lowered to the floor, as an
        // unsupported block would fall out of the cell that the test watches.
        c[1] = furnace_floor(server, c);
        ASSERT_NE(c[1], INT32_MIN) << server.output();
        packet_inventory_set_t set{};
        snprintf(set.slot, sizeof set.slot, "base:left_hand");
        snprintf(set.item, sizeof set.item, "base:flint");
        set.count = 10;
        ASSERT_TRUE(client.send_packet(PACKET_INVENTORY_SET, packet_inventory_set_write, set));
        snprintf(set.slot, sizeof set.slot, "base:right_hand");
        snprintf(set.item, sizeof set.item, "test:furnace");
        set.count = 1;
        ASSERT_TRUE(client.send_packet(PACKET_INVENTORY_SET, packet_inventory_set_write, set));
        net_test_frame_t frame;
        // Several inventory packets can arrive, the early ones without the furnace. The loop goes
        // on until one shows it, because the block can be placed only once the server has it in
        // the player's inventory.
        for (bool held = false; !held;) {
            ASSERT_TRUE(client.wait_for(PACKET_PLAYER_INVENTORY, &frame, 8000)) << server.log();
            packet_player_inventory_t inventory{};
            if (!net_test_client_t::decode(frame, packet_player_inventory_read, &inventory))
                continue;
            for (uint8_t i = 0; i < inventory.count; i++)
                held = held || strcmp(inventory.slots[i].item, "test:furnace") == 0;
            // The decoded inventory owns memory, so it is freed in each round, whether the furnace
            // was in it or not.
            packet_player_inventory_free(&inventory);
        }
        packet_block_action_t place{};
        place.x = c[0], place.y = c[1], place.z = c[2];
        place.block = furnace;
        place.hand = 1;
        ASSERT_TRUE(client.send_packet(PACKET_BLOCK_ACTION, packet_block_action_write, place));
        packet_block_update_t update{};
        do {
            ASSERT_TRUE(client.wait_for(PACKET_BLOCK_UPDATE, &frame, 8000)) << server.log();
            // Cleared before decoding, so a packet that fails to decode cannot match with old
            // values: the block is 0 then, and the furnace's id was checked not to be.
            update = {};
            net_test_client_t::decode(frame, packet_block_update_read, &update);
        } while (update.x != c[0] || update.y != c[1] || update.z != c[2] || update.block != furnace);

        // Watching it: the tick's counter climbs in the views.
        ASSERT_TRUE(furnace_interact(client, c, PACKET_INTERACT_OPEN));
        std::string json;
        // view_number gives -1 for a missing key, so this waits for the first view that has the
        // counter at all.
        ASSERT_TRUE(furnace_view(client, c, [](const std::string &j) { return view_number(j, "burn") >= 0; }, &json))
            << server.log();
        const long first = view_number(json, "burn");
        // More than five further ticks, so a single change between two views is not enough.
        ASSERT_TRUE(furnace_view(client, c, [&](const std::string &j) { return view_number(j, "burn") > first + 5; },
                                 &json))
            << json;

        // The slot takes fuel from the hand; an action marks the state.
        ASSERT_TRUE(furnace_interact(client, c, PACKET_INTERACT_FROM_ENTITY));
        ASSERT_TRUE(furnace_view(client, c, [](const std::string &j) { return view_number(j, "fuel") == 3; }, &json))
            << json << server.log();
        ASSERT_TRUE(furnace_interact(client, c, PACKET_INTERACT_ACTION, "mark", "{\"v\":\"kept\"}"));
        ASSERT_TRUE(furnace_view(
            client, c, [](const std::string &j) { return j.find("\"mark\":\"kept\"") != std::string::npos; }, &json))
            << json;

        // The deepest argument a frame can carry (93 levels) reaches the handler cut at 64.
        std::string deep = "{\"a\":" + std::string(92, '[') + std::string(92, ']') + "}";
        // One object and 92 arrays make 93 levels. The handler counts args itself as the first,
        // then follows a and the first element of each array, so it would reach 93 if nothing were
        // cut.
        ASSERT_TRUE(furnace_interact(client, c, PACKET_INTERACT_ACTION, "deep", deep));
        // Earlier views have no "depth" key and read as -1, so this passes over views sent before
        // the action ran.
        ASSERT_TRUE(furnace_view(client, c, [](const std::string &j) { return view_number(j, "depth") > 0; }, &json))
            << json << server.log();
        EXPECT_EQ(view_number(json, "depth"), 64) << json;
        burned = view_number(json, "burn");
    }
    // The stop has to end with exit code 0 before the second start uses the same world folder.
    ASSERT_EQ(server.stop(), 0) << server.log();

    // The saved state comes back: the mark, the fuel and a counter that went on.
    ASSERT_TRUE(server.start(dir, args));
    net_test_client_t client;
    packet_handshake_response_t response{};
    ASSERT_TRUE(furnace_join(client, server, &response)) << server.log();
    ASSERT_TRUE(furnace_interact(client, c, PACKET_INTERACT_OPEN));
    std::string json;
    ASSERT_TRUE(furnace_view(client, c, [](const std::string &j) { return view_number(j, "burn") >= 0; }, &json))
        << server.log();
    EXPECT_NE(json.find("\"mark\":\"kept\""), std::string::npos) << json;
    EXPECT_EQ(view_number(json, "fuel"), 3) << json;
    // At least, because the furnace can have ticked on between the last view and the save, and
    // again after the restart.
    EXPECT_GE(view_number(json, "burn"), burned) << json;

    // An asset reload re-runs the scripts; the live furnace keeps ticking.
    ASSERT_TRUE(server.console_line("reload()"));
    ASSERT_TRUE(server.wait_log("Assets reloaded: re-running the entity scripts")) << server.log();
    ASSERT_TRUE(server.wait_log("Ran 2 entity script(s), 3 Lua type(s) registered"));
    // A new mark shows that on_action still answers for the instance that was alive during the
    // reload, while "kept" could have been left from before.
    ASSERT_TRUE(furnace_interact(client, c, PACKET_INTERACT_ACTION, "mark", "{\"v\":\"again\"}"));
    ASSERT_TRUE(furnace_view(
        client, c, [](const std::string &j) { return j.find("\"mark\":\"again\"") != std::string::npos; }, &json))
        << json << server.log();
    const long before = view_number(json, "burn");
    ASSERT_TRUE(furnace_view(client, c, [&](const std::string &j) { return view_number(j, "burn") > before + 5; },
                             &json))
        << server.log();
    EXPECT_EQ(view_number(json, "fuel"), 3) << json;

    // A 10,000-deep argument on the wire, past what the codec would build.
    std::string nested = "{\"a\":" + std::string(9999, '[') + std::string(9999, ']') + "}";
    std::vector<uint8_t> bytes(1 << 16);
    // Starts as an ordinary packet with a one-byte argument, since the text of 20004 bytes is too
    // long for r.argument. The true text then replaces that argument in the encoded bytes.
    packet_block_entity_interact_t r{};
    r.x = c[0], r.y = c[1], r.z = c[2];
    r.kind = PACKET_INTERACT_ACTION;
    r.hand = 1;
    snprintf(r.action, sizeof r.action, "deep");
    snprintf(r.argument, sizeof r.argument, "x");
    net_buffer_t b = net_buffer_writer(bytes.data(), bytes.size());
    ASSERT_TRUE(packet_block_entity_interact_write(&b, &r));
    // Works because the argument is the last field: stepping back over its two-byte length and the
    // one byte "x" leaves the writer where the new length belongs. 20004 fits both a u16 and the
    // 65536-byte buffer.
    b.position -= 3; // the one-byte argument and its length
    net_buffer_write_u16(&b, (uint16_t)nested.size());
    memcpy(bytes.data() + b.position, nested.data(), nested.size());
    // The position counts the header fields and the new length; the copied text was not written
    // through the buffer, so its size is added here.
    ASSERT_TRUE(client.send(PACKET_BLOCK_ENTITY_INTERACT, bytes.data(), (size_t)b.position + nested.size()));

    // Refused at the codec, before any JSON is parsed; the server stays up
    // and still answers a newcomer's handshake.
    EXPECT_TRUE(server.wait_log("Invalid block entity interact")) << server.log();
    net_test_client_t other;
    uint8_t uuid[16];
    // A different uuid and name, so that this is a new player and not the one who sent the bad
    // packet.
    net_test_uuid(2, uuid);
    packet_handshake_response_t answer{};
    ASSERT_TRUE(other.connect(server.port));
    ASSERT_TRUE(other.handshake("bob", uuid, &answer)) << server.log();
    EXPECT_EQ(answer.status, PACKET_HANDSHAKE_ACCEPTED);
    EXPECT_TRUE(server.alive());
    EXPECT_EQ(server.stop(), 0) << server.log();
    // The furnace registers in the first run too, yet two are expected: the log covers the run
    // since the last start, with one registration at that start and one at the reload.
    EXPECT_EQ(content_lua::count_of(server.log(), "Registered Lua block entity type 'test:furnace'"), 2u);
}

// Under a low cap on the command line: a handler that allocates in a loop
// (well inside its instruction budget) fails with an error naming the cap, and
// the VM and the server go on.
TEST(EntityVmServer, HandlerAllocatingInALoopStopsAtTheMemoryCap)
{
    temp_dir_t dir;
    std::filesystem::path assets = std::filesystem::path(dir.path()) / "assets";
    std::filesystem::copy(std::string(MAPLORN_BASE_ASSETS_DIR), assets,
                          std::filesystem::copy_options::recursive);
    // The loop asks for 16384 strings of just over 4096 bytes, about 64 MiB or twice the cap set
    // below. The number at the end makes each string different, as Lua would share equal ones.
    // s.fed is set first, so later ticks return at once and the loop runs once per hog.
    dir.write("assets/test/scripts/entities/hog.lua",
              "hogged = 0\n"
              "BlockEntities.register('test:hog', {create = function() return {} end,\n"
              "  tick = function(s)\n"
              "    if s.fed then return false end\n"
              "    s.fed = true hogged = hogged + 1\n"
              "    local t = {}\n"
              "    for i = 1, 16384 do t[i] = string.rep('x', 4096) .. i end\n"
              "    print('hog fed ' .. #t)\n"
              "    return false\n"
              "  end})\n"
              "BlockEntities.register('test:lamp', {create = function() print('lamp made after ' .. hogged) "
              "return {} end})\n");
    for (const char *name : {"hog", "lamp"}) {
        // Both blocks reuse the furnace's definition; the bound type name occurs once in it, so a
        // single replace is enough.
        std::string block = k_furnace_block;
        block.replace(block.find("test:furnace"), strlen("test:furnace"), std::string("test:") + name);
        dir.write(std::string("assets/test/blocks/") + name + ".json", block);
    }
    net_test_server_t server;
    server.console = true;
    // The cap of 32 MiB lies below what the loop needs and is the number that the error message
    // must name.
    ASSERT_TRUE(server.start(dir, {"--assets-dir=" + assets.string(), "--server.entity-memory-mb=32"}));
    ASSERT_TRUE(server.wait_log("Registered Lua block entity type 'test:hog' (ticking)")) << server.log();
    ASSERT_TRUE(server.console_line("Worlds.current():dim():setBlock({x = 0, y = 200, z = 0}, 'test:hog')"));
    // Two minutes, since the chunk has to load and the loop has to run into the cap, which can be
    // slow on a busy machine.
    EXPECT_TRUE(server.wait_log("test:hog.tick: memory limit of 32 MiB reached", 120000)) << server.log();
    // The line after the loop was not printed, so the error ended the handler in the middle of it.
    EXPECT_EQ(server.log().find("hog fed"), std::string::npos);
    // The VM runs the next handler as before.
    ASSERT_TRUE(server.console_line("Worlds.current():dim():setBlock({x = 2, y = 200, z = 0}, 'test:lamp')"));
    // The 1 is the global that the hog raised before it failed. It shows that the lamp's create
    // ran in the same Lua state, still working and with its globals kept.
    EXPECT_TRUE(server.wait_log("lamp made after 1", 120000)) << server.log();
    EXPECT_TRUE(server.alive());
    EXPECT_EQ(server.stop(), 0) << server.log();
}

} // namespace
