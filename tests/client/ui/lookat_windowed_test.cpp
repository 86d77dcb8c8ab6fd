// The look-at window in the real windowed maplorn on its own Xvfb screen with
// lavapipe, against a real server on loopback: a script builds a stone floor
// through the server, aims the locked camera down at one of its cells through
// the Camera table, waits for the server's readout of that cell and takes a
// shot. The tooltip's box must show at the top of the screen, and its row
// without live numbers (shape and face) must match the reviewed golden
// picture; the name (decorated by the cell's statuses once the readout is
// in), the numbers and the world behind take no part.
// The same run then builds a half-water cell, a crank turning an axle, a NOT
// gate fed by an accumulator over two wires and a formed blast furnace, aims
// at each in turn, and compares the window model a probe window reads there.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/client_process.h"
#include "tests/support/net_test_server.h"
#include "tests/support/test_picture.h"
#include "tests/support/test_support.h"
#include "tests/support/xvfb_display.h"

namespace {

using lookat_picture_t = test_picture_t;

bool lookat_text_pixel(const uint8_t *p)
{
    return p[0] > 200 && p[1] > 200 && p[2] > 200;
}

// The box's left edge: the tooltip is anchored at the top centre and sized to
// its widest row, so the edge moves with the live numbers. Row 14 is inside
// its top padding; the box darkens the stone floor behind it. -1 when no box.
int lookat_box_left(const lookat_picture_t &p)
{
    auto dark = [&](int x) {
        const uint8_t *c = p.at(x, 14);
        return c[0] < 100 && c[1] < 100 && c[2] < 100;
    };
    if (!dark(p.width / 2))
        return -1;
    int x = p.width / 2;
    while (x > 0 && dark(x - 1))
        x--;
    return x;
}

// The row of the shape and the face ("Full block  Top (Y)"), which holds no
// live number: 18 pixel rows from y 46, 170 columns from the box's edge.
const int kLookatFaceY0 = 46, kLookatFaceY1 = 64, kLookatFaceWidth = 170;

// The probe: a second window on the look-at model whose script prints what
// it reads each time that changes. A console script cannot reach a window's
// model, but it can read the log the print lands in.
const char *const k_lookat_probe_json =
    R"({"screen": "main", "model": "lookat", "script": "lookprobe:ui/lookat", "components": []})";
const char *const k_lookat_probe_lua = R"(
local keys = {'kind', 'x', 'y', 'z', 'name', 'id', 'uniform', 'multiblock', 'face', 'temperature', 'pressure', 'mass',
              'kinetic',
              'kin_state', 'kin_speed', 'kin_torque', 'electric', 'elec_element', 'elec_voltage', 'elec_logic_in',
              'elec_logic_out'}
local last
local function list(rows, field)
    local out = {}
    if type(rows) == 'table' then
        for i = 1, #rows do out[#out + 1] = tostring(rows[i][field]) end
    end
    return table.concat(out, ';')
end
return {
    on_draw = function(win)
        local m, parts = win.model, {}
        for _, k in ipairs(keys) do parts[#parts + 1] = k .. '=' .. tostring(m[k]) end
        local comps = {}
        if type(m.comps) == 'table' then
            for i = 1, #m.comps do
                comps[#comps + 1] = tostring(m.comps[i].percent) .. ' ' .. tostring(m.comps[i].name)
            end
        end
        parts[#parts + 1] = 'comps=' .. table.concat(comps, ';')
        parts[#parts + 1] = 'elec_wires=' .. list(m.elec_wires, 'text')
        local text = table.concat(parts, '\t')
        if text ~= last then
            last = text
            print('lookprobe\t' .. text)
        end
    end,
})";

const char *const k_lookat_script =
    "local function note(kind, value)\n"
    "  local f = io.open('result.txt', 'a')\n"
    "  f:write(kind, '\\t', (tostring(value):gsub('\\n', ' | ')), '\\n'); f:close()\n"
    "end\n"
    "local function until_true(fn, seconds)\n"
    "  local t0 = now()\n"
    "  while not fn() do\n"
    "    if now() - t0 > seconds then note('timeout', debug.traceback()); quit(); return false end\n"
    "    wait(0.05)\n"
    "  end\n"
    "  return true\n"
    "end\n"
    "local function rpc(code)\n"
    "  local ok, text = __server_rpc(code)\n"
    "  if not ok then note('rpc', text) end\n"
    "  return ok, text\n"
    "end\n"
    "local function at(x, y, z) return '{' .. x .. ',' .. y .. ',' .. z .. '}' end\n"
    "until_true(function() return Client.isWorldReady() and Camera.position() ~= nil end, 180)\n"
    "local x, y, z = 9, 89, 15\n"
    // Beside the aimed stone: a pit in the floor for the water, a crank under
    // an axle, an accumulator and a NOT gate, a blast furnace in its ring of
    // bricks.
    "local W, K, A = {x - 2, y, z - 2}, {x + 2, y + 2, z - 2}, {x + 2, y + 1, z - 2}\n"
    "local B, G, F = {x - 2, y + 1, z + 2}, {x, y + 1, z + 2}, {x + 2, y + 1, z + 2}\n"
    "local function at3(p) return at(p[1], p[2], p[3]) end\n"
    "rpc('freeze(false) local d = Worlds.current():dim() ' ..\n"
    "    'd:fillBlock(' .. at(x - 3, y - 2, z - 3) .. ', ' .. at(x + 3, y, z + 3) .. \", 'base:stone', {frozen = 'gravity'}, true) \" ..\n"
    "    'd:fillBlock(' .. at(x - 3, y + 1, z - 3) .. ', ' .. at(x + 3, y + 8, z + 3) .. \", 'base:air', nil, true)\")\n"
    "until_true(function() local c = Client.cellAt{x = x, y = y, z = z}\n"
    "  return c and c.id == 'base:stone' end, 60)\n"
    "rpc('Worlds.current():setTime(6000)')\n"
    // The first frames of a session may place the camera at the player's
    // spawn again: aim until the camera stays where it was put.
    "Camera.setLocked(true)\n"
    "until_true(function()\n"
    "  Camera.setPosition{x = x + 0.5, y = y + 3.5, z = z + 0.5}\n"
    "  Camera.setDirection{yaw = 0, pitch = -89}\n"
    "  wait(0.5)\n"
    "  local p = Camera.position()\n"
    "  return p and math.abs(p.x - x - 0.5) < 0.01 and math.abs(p.y - y - 3.5) < 0.01 end, 60)\n"
    // The floor's chunk meshed again: five fresh frames over 3 s with no
    // mesh job in flight (on a loaded machine the old terrain can show for
    // many frames after the edit reached the world copy).
    "local calm, since, seen = 0, nil, -1\n"
    "until_true(function() local m = Client.memory().renderer\n"
    "  if not m or m.frame == seen then return false end\n"
    "  seen = m.frame\n"
    "  if m.jobs_in_flight == 0 then calm = calm + 1; since = since or now()\n"
    "  else calm, since = 0, nil end\n"
    "  return calm >= 5 and now() - since >= 3 end, 120)\n"
    "note('shot', Screenshot.take())\n"
    // The machines once their blocks are in: each call is tried until it
    // takes, since members join their networks on a server tick.
    "local function server_until(code)\n"
    "  local answer\n"
    "  local done = until_true(function()\n"
    "    local ok, text = __server_rpc('local d = Worlds.current():dim() return ' .. code)\n"
    "    answer = text\n"
    "    return ok and tostring(text):find('true') ~= nil end, 30)\n"
    "  if not done then note('server', code .. ' answered ' .. tostring(answer)) end\n"
    "  return done\n"
    "end\n"
    // The server reads a cell out only to a player near it: the player
    // stands on the floor's edge, out of every aim.
    "server_until('(function() Players.get(\"Player\"):teleport({' .. (x - 2.5) .. ', ' .. (y + 1) .. ', ' ..\n"
    "  (z + 0.5) .. '}) return true end)()')\n"
    "rpc('local d = Worlds.current():dim() ' ..\n"
    "    'd:setBlock(' .. at3(W) .. \", 'base:air', nil, true) \" ..\n"
    "    'd:setBlock(' .. at3(A) .. \", 'base:axle') d:setBlock(\" .. at3(K) .. \", 'base:hand_crank') \" ..\n"
    "    'd:setBlock(' .. at3(B) .. \", 'base:accumulator') d:setBlock(\" .. at3(G) .. \", 'base:not_gate') \" ..\n"
    "    'for i = -1, 1 do for k = -1, 1 do if i ~= 0 or k ~= 0 then ' ..\n"
    "    'd:setBlock({' .. F[1] .. ' + i, ' .. F[2] .. ', ' .. F[3] .. \" + k}, 'base:brick') end end end \" ..\n"
    "    'd:setBlock(' .. at3(F) .. \", 'base:blast_furnace')\")\n"
    "if not (server_until('(function() local b = d:getBlock(' .. at3(W) .. ') for i = 1, 8 do '\n"
    "    .. \"b:setLayer(i, 'base:water') end b:clearStatus('base:frozen') return true end)()\")\n"
    "  and server_until('d:getBlock(' .. at3(K) .. '):kineticSource(60, 100)')\n"
    "  and server_until('d:wireConnect(' .. at3(B) .. ', 1, ' .. at3(G) .. \", 1, 'base:copper_wire')\")\n"
    "  and server_until('d:wireConnect(' .. at3(B) .. ', 2, ' .. at3(G) .. \", 2, 'base:copper_wire')\")\n"
    "  and server_until('d:getBlock(' .. at3(B) .. '):electricCharge(36000)')\n"
    "  and server_until('d:getBlock(' .. at3(F) .. '):formMultiblock()')) then return end\n"
    "if not Assets.load('probe') then note('probe', 'not loaded') quit() return end\n"
    "UI.openWindow('lookprobe:ui/lookat')\n"
    // The probe's lines, read from the log as it grows.
    "local log, pending, probe = nil, '', nil\n"
    "local function probe_read()\n"
    "  if not log then\n"
    "    local ls = io.popen('ls logs'); local name = ls:read('*l'); ls:close()\n"
    "    log = name and io.open('logs/' .. name, 'r')\n"
    "    if not log then return nil end\n"
    "  end\n"
    "  log:seek('cur')\n"
    "  pending = pending .. (log:read('*a') or '')\n"
    "  for line in pending:gmatch('([^\\n]*)\\n') do\n"
    "    local text = line:match('lookprobe\\t(.*)$')\n"
    "    if text then probe = text end\n"
    "  end\n"
    "  pending = pending:match('([^\\n]*)$')\n"
    "  return probe\n"
    "end\n"
    "local function fields(text)\n"
    "  local m = {}\n"
    "  for k, v in (text .. '\\t'):gmatch('([%w_]+)=([^\\t]*)\\t') do m[k] = v end\n"
    "  return m\n"
    "end\n"
    // Aims at the cell, down from eye metres above it (or along +x from -eye
    // metres west of it), and waits until the probe reads its model with the
    // readout in (ready), then notes that model.
    "local function look(label, p, eye, ready)\n"
    "  if eye > 0 then\n"
    "    Camera.setPosition{x = p[1] + 0.5, y = p[2] + eye, z = p[3] + 0.5}\n"
    "    Camera.setDirection{yaw = 0, pitch = -89}\n"
    "  else\n"
    "    Camera.setPosition{x = p[1] + 0.5 + eye, y = p[2] + 0.5, z = p[3] + 0.5}\n"
    "    Camera.setDirection{yaw = 90, pitch = 0}\n"
    "  end\n"
    "  local text\n"
    "  if not until_true(function() text = probe_read()\n"
    "    local m = text and fields(text)\n"
    "    return m and m.kind == 'block' and tonumber(m.x) == p[1] and tonumber(m.y) == p[2] and tonumber(m.z) == p[3]\n"
    "      and m.temperature ~= '- C' and ready(m) end, 60) then return false end\n"
    "  note('model ' .. label, text)\n"
    "  return true\n"
    "end\n"
    "local _ = look('water', W, 3.5, function(m) return m.comps ~= '' end)\n"
    "  and look('shaft', A, -2, function(m) return m.kin_state == 'running' end)\n"
    "  and look('logic', G, 3, function(m) return m.elec_logic_out == '1 ' end)\n"
    "  and look('core', F, 3, function(m) return m.multiblock ~= '' end)\n"
    "  and look('part', {x + 3, y + 1, z + 3}, 3, function(m) return m.multiblock ~= '' end)\n"
    "quit()\n";

// One windowed client run for the suite: the stone's shot, then the probe's
// models of the machines. What the run left is kept for the tests to read.
struct lookat_run_t {
    xvfb_display_t display;
    temp_dir_t server_dir, tmp;
    net_test_server_t server;
    client_process_t client;
    std::string failure, results, log;
};

class LookatWindowed : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        run_ = new lookat_run_t();
        lookat_run_t &r = *run_;
        if (!r.display.start(712, 400)) {
            r.failure = "no Xvfb display";
            return;
        }
        r.server.console = true;
        if (!r.server.start(r.server_dir, {"--world.seed=5", "--op=Player", "--server.spawn-pregen-radius=1"})) {
            r.failure = "the server did not start";
            return;
        }
        // Noon under a clear sky: rain or a night would change what the box darkens.
        if (!r.server.sky_hold("Worlds.current():setTime(6000)")) {
            r.failure = "the sky was not held: " + r.server.output();
            return;
        }
        r.tmp.write("look.lua", k_lookat_script);
        r.tmp.write("probe/lookprobe/ui/lookat.json", k_lookat_probe_json);
        r.tmp.write("probe/lookprobe/ui/lookat.lua", k_lookat_probe_lua);
        r.client.env = r.display.client_env();
        if (!r.client.start(r.tmp, {"--graphics.resolution=640x360", "--graphics.fullscreen=false",
                                    "--graphics.msaa=0", "--graphics.shadow-quality=0", "--graphics.bloom=0",
                                    "--graphics.clouds=0", "--graphics.volumetric=0", "--graphics.lod-distance=0",
                                    "--graphics.render-distance=1", "--graphics.placement-ghost=false",
                                    "--graphics.selection-outline=false",
                                    "--connect=127.0.0.1:" + std::to_string(r.server.port),
                                    "--exec=" + r.tmp.file("look.lua")})) {
            r.failure = "maplorn did not start";
            return;
        }
        const bool ended = r.client.finish(300000);
        r.log = r.client.log();
        r.results = test_read_file(r.tmp.file("result.txt"));
        if (!ended)
            r.failure = "maplorn did not finish";
    }
    static void TearDownTestSuite()
    {
        delete run_;
        run_ = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(run_->failure.empty()) << run_->failure << "\n" << run_->log;
        ASSERT_EQ(run_->results.find("rpc"), std::string::npos) << run_->results;
    }
    using lookat_model_t = std::map<std::string, std::string>;
    // The probe's tab-separated "key=value" fields.
    static lookat_model_t fields(const std::string &line)
    {
        lookat_model_t out;
        std::stringstream in(line);
        std::string field;
        while (std::getline(in, field, '\t')) {
            const size_t eq = field.find('=');
            if (eq != std::string::npos)
                out[field.substr(0, eq)] = field.substr(eq + 1);
        }
        return out;
    }
    // The probe's model noted for the label; empty when none.
    static lookat_model_t model(const std::string &label)
    {
        const std::string key = "model " + label + "\t";
        const size_t at = run_->results.find(key);
        if (at == std::string::npos)
            return {};
        return fields(run_->results.substr(at + key.size(), run_->results.find('\n', at) - at - key.size()));
    }
    // Every model the probe printed, in order.
    static std::vector<lookat_model_t> printed()
    {
        std::vector<lookat_model_t> out;
        std::stringstream in(run_->log);
        std::string line;
        while (std::getline(in, line)) {
            const size_t at = line.find("lookprobe\t");
            if (at != std::string::npos && line.find("(0) lookprobe") != std::string::npos)
                out.push_back(fields(line.substr(at + 10)));
        }
        return out;
    }
    static std::string value(const lookat_model_t &m, const char *key)
    {
        const auto it = m.find(key);
        return it == m.end() ? "<absent>" : it->second;
    }
    static lookat_run_t *run_;
};

lookat_run_t *LookatWindowed::run_ = nullptr;

} // namespace

TEST_F(LookatWindowed, AimingAtAFloorCellShowsItsTooltip)
{
    const std::string &results = run_->results;
    const size_t at = results.find("shot\t");
    ASSERT_NE(at, std::string::npos) << results << run_->log;
    const std::string bytes = test_read_file(run_->tmp.file(results.substr(at + 5, results.find('\n', at) - at - 5)));
    lookat_picture_t shot;
    ASSERT_TRUE(test_picture_load(bytes, &shot));
    ASSERT_EQ(shot.width, 640);
    ASSERT_EQ(shot.height, 360);

    const std::string path = std::string(MAPLORN_SOURCE_DIR) + "/tests/client/ui/golden/lookat_stone_640x360.png";
    if (getenv("MAPLORN_UPDATE_GOLDEN"))
        std::ofstream(path, std::ios::binary) << bytes;
    lookat_picture_t golden;
    ASSERT_TRUE(test_picture_load(test_read_file(path), &golden)) << path;
    ASSERT_EQ(golden.width, shot.width);
    ASSERT_EQ(golden.height, shot.height);
    const int left = lookat_box_left(shot), golden_left = lookat_box_left(golden);
    ASSERT_GT(left, 0) << "no tooltip box at the top of the screen; the shot: "
                       << test_picture_keep("lookat_stone.png", bytes);
    ASSERT_GT(golden_left, 0);
    size_t text = 0, differ = 0;
    for (int y = kLookatFaceY0; y < kLookatFaceY1; y++)
        for (int dx = 0; dx < kLookatFaceWidth; dx++) {
            const bool want = lookat_text_pixel(golden.at(golden_left + dx, y));
            text += want;
            differ += want != lookat_text_pixel(shot.at(left + dx, y));
        }
    EXPECT_GT(text, 100u) << "the golden's face row holds no text";
    EXPECT_LE(differ, text / 50) << "the face row differs from the golden; the shot: "
                                 << test_picture_keep("lookat_stone.png", bytes);
}

// Each machine aimed at in turn: the window model the probe read once the
// server's readout of that cell was in.
TEST_F(LookatWindowed, AimingAtEachMachineFillsItsReadoutInTheModel)
{
    ASSERT_EQ(run_->results.find("timeout"), std::string::npos) << run_->results << run_->log;
    struct {
        const char *label, *key, *want; // want: a regular expression over the whole value
    } cases[] = {
        // Half a cell of water in the air: both listed, titled after the water.
        {"water", "name", "Water"},
        {"water", "id", "base:water"},
        {"water", "uniform", "false"},
        {"water", "comps", "50% Water;50% Air"},
        {"water", "kinetic", "false"},
        {"water", "temperature", "-?[0-9]+\\.[0-9] C"},
        {"water", "pressure", "(9[0-9]|10[0-9])\\.[0-9] kPa"},
        {"water", "mass", "(49|50)[0-9]\\.[0-9] kg"},
        // The axle under the crank, aimed at from the west, turns at the
        // crank's 60 rpm about Y, less its friction.
        {"shaft", "name", "(Turning )?Axle"},
        {"shaft", "face", "West \\(Y\\)"},
        {"shaft", "kinetic", "true"},
        {"shaft", "kin_state", "running"},
        {"shaft", "kin_speed", "[+-](5[0-9]|60)\\.[0-9] rpm Y"},
        {"shaft", "kin_torque", "-?[0-9]+ N·m( / [0-9.]+ [kM]?N·m)?"},
        {"shaft", "electric", "false"},
        // The NOT gate fed by the accumulator over two wires: its open input
        // reads 0 and its output 1.
        {"logic", "name", "NOT Gate"},
        {"logic", "id", "base:not_gate"},
        {"logic", "kinetic", "false"},
        {"logic", "electric", "true"},
        {"logic", "elec_element", "logic"},
        {"logic", "elec_voltage", "1[12]\\.[0-9]{2} V DC"},
        {"logic", "elec_logic_in", "0 "},
        {"logic", "elec_logic_out", "1 "},
        {"logic", "elec_wires",
         "Copper Wire: [0-9]+\\.[0-9]{2} A, -?[0-9]+ C;Copper Wire: [0-9]+\\.[0-9]{2} A, -?[0-9]+ C"},
        // The formed blast furnace, from its core and from a brick of its ring.
        {"core", "name", "Blast Furnace"},
        {"core", "multiblock", "Core of Blast Furnace"},
        {"part", "name", "Brick"},
        {"part", "multiblock", "Part of Blast Furnace"},
    };
    for (const auto &c : cases) {
        const auto m = model(c.label);
        ASSERT_FALSE(m.empty()) << c.label << " was not read\n" << run_->results;
        EXPECT_EQ(m.count("kind") ? m.at("kind") : "", "block") << c.label;
        const auto it = m.find(c.key);
        ASSERT_NE(it, m.end()) << c.label << " " << c.key;
        EXPECT_TRUE(std::regex_match(it->second, std::regex(c.want)))
            << c.label << " " << c.key << " = '" << it->second << "', wanted " << c.want;
    }
    // Frame by frame, a section shows only on the cell that has it: a
    // readout of the cell aimed before never shows for the next one, and
    // until the new cell's readout is in the model says so ("- C"). Once the
    // camera moves on, the next cell's answer may land before its look-at
    // event: the old cell then reads "- C" too, but never its values again.
    const auto cell = [](const lookat_model_t &m) {
        return value(m, "x") + "," + value(m, "y") + "," + value(m, "z");
    };
    const std::string shaft = cell(model("shaft")), logic = cell(model("logic"));
    std::string seen, valid_at, dropped_at;
    size_t blocks = 0;
    for (const lookat_model_t &m : printed()) {
        if (value(m, "kind") != "block")
            continue;
        blocks++;
        const std::string here = cell(m);
        const std::string temperature = value(m, "temperature");
        if (temperature == "- C") {
            EXPECT_EQ(value(m, "kinetic"), "false") << here;
            EXPECT_EQ(value(m, "electric"), "false") << here;
            if (valid_at == here)
                dropped_at = here;
        } else {
            EXPECT_NE(dropped_at, here) << "the readout of " << here << " came and went while it was aimed at";
            valid_at = here;
        }
        if (value(m, "kinetic") == "true") {
            EXPECT_EQ(here, shaft) << "a kinetic section on a cell without one";
        }
        if (value(m, "electric") == "true") {
            EXPECT_EQ(here, logic) << "an electric section on a cell without one";
        }
        seen += here + " " + temperature + " kinetic=" + value(m, "kinetic") + " electric=" + value(m, "electric") +
                "\n";
    }
    EXPECT_GE(blocks, 5u) << seen;
    // The title is the water's entry, not the air that shares the cell.
    const auto water = model("water");
    EXPECT_EQ(value(water, "comps"), "50% " + value(water, "name") + ";50% Air");
}
