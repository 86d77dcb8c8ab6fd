// The windowed maplorn end to end: the real program on its own Xvfb screen,
// rendering on lavapipe, its screenshots read back and compared with a
// reviewed golden picture; start-up failures and their exit codes.
#include <gtest/gtest.h>

#include <signal.h>
#include <stb/stb_image.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/client_process.h"
#include "tests/support/test_support.h"
#include "tests/support/xvfb_display.h"

namespace {

// Rows follow each other without padding, three bytes per pixel, so two images of equal size can
// be compared byte by byte.
struct image_t {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;
    const uint8_t *at(int x, int y) const { return &rgb[((size_t)y * width + x) * 3]; }
};

// Decodes from memory and asks for three channels whatever the file holds. Returns false when the
// bytes do not decode, leaving rgb as it was.
bool image_load(const std::string &path, image_t *out)
{
    std::string bytes = test_read_file(path);
    int channels = 0;
    stbi_uc *pixels = stbi_load_from_memory((const stbi_uc *)bytes.data(), (int)bytes.size(), &out->width,
                                            &out->height, &channels, 3);
    if (!pixels)
        return false;
    out->rgb.assign(pixels, pixels + (size_t)out->width * out->height * 3);
    stbi_image_free(pixels);
    return true;
}

// Each char is cast to uint8_t first: where char is signed, a byte such as 0x89 would otherwise
// widen to 0xFFFFFF89 and spoil the higher bytes. The caller must make sure that four bytes exist
// at the offset.
uint32_t be32(const std::string &bytes, size_t at)
{
    return (uint32_t)(uint8_t)bytes[at] << 24 | (uint32_t)(uint8_t)bytes[at + 1] << 16 |
           (uint32_t)(uint8_t)bytes[at + 2] << 8 | (uint32_t)(uint8_t)bytes[at + 3];
}

// The CRC-32 that PNG uses, worked out bit by bit without a table: the register starts as all
// ones, takes the low bit first, and is inverted at the end.
uint32_t crc32_of(const std::string &bytes, size_t at, size_t size)
{
    uint32_t crc = ~0u;
    for (size_t i = 0; i < size; i++) {
        crc ^= (uint8_t)bytes[at + i];
        for (int k = 0; k < 8; k++)
            crc = crc & 1 ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
    }
    return ~crc;
}

struct png_chunk_t {
    std::string type;
    std::string data;
    bool crc_ok;
};

// Splits a PNG into its chunks in file order. A chunk that claims more bytes than the file has
// ends the walk, and the chunks before it are still returned.
std::vector<png_chunk_t> png_chunks(const std::string &bytes)
{
    std::vector<png_chunk_t> chunks;
    // Skips the 8-byte signature. 12 is the size of a chunk without data: length, type and CRC.
    for (size_t at = 8; at + 12 <= bytes.size();) {
        uint32_t length = be32(bytes, at);
        if (at + 12 + length > bytes.size())
            break;
        // The CRC covers the type and the data but not the length field, hence the start at + 4
        // and the size 4 + length.
        png_chunk_t c{bytes.substr(at + 4, 4), bytes.substr(at + 8, length),
                      crc32_of(bytes, at + 4, 4 + length) == be32(bytes, at + 8 + length)};
        chunks.push_back(c);
        at += 12 + length;
    }
    return chunks;
}

// The JSON text of the file's "Maplorn" iTXt chunk, checking that there is
// exactly one, right after IHDR, with a valid CRC.
std::string png_metadata(const std::string &path)
{
    std::vector<png_chunk_t> chunks = png_chunks(test_read_file(path));
    size_t itxt = 0;
    for (const png_chunk_t &c : chunks)
        itxt += c.type == "iTXt";
    EXPECT_EQ(itxt, 1u) << path;
    // Checked before chunks[1] is used. The empty result also fails the callers' checks on the
    // text.
    if (chunks.size() < 2 || chunks[0].type != "IHDR" || chunks[1].type != "iTXt") {
        ADD_FAILURE() << path << ": no iTXt chunk right after IHDR";
        return "";
    }
    EXPECT_TRUE(chunks[1].crc_ok) << path;
    const std::string &data = chunks[1].data;
    // The explicit length keeps the five zero bytes, since without it the string would end after
    // the keyword.
    const std::string head("Maplorn\0\0\0\0\0", 12);
    EXPECT_EQ(data.substr(0, 12), head) << path;
    return data.substr(12);
}

// Lines "kind<TAB>value" the client's script appended to result.txt.
std::multimap<std::string, std::string> results_of(const temp_dir_t &tmp)
{
    std::multimap<std::string, std::string> out;
    std::string text = test_read_file(tmp.file("result.txt"));
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end - at);
        size_t tab = line.find('\t');
        if (tab != std::string::npos)
            out.emplace(line.substr(0, tab), line.substr(tab + 1));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
}

// Lua helpers put in front of each script. note() opens, appends and closes on each call, so its
// line is in the file before the script goes on, and the test can read it while the client runs.
// png_width() reads the width from the IHDR chunk, at offsets 16 to 19, which are bytes 17 to 20
// in Lua's counting from one.
const char *const _note = "local function note(kind, value)\n"
                          "  local f = io.open('result.txt', 'a'); f:write(kind, '\\t', tostring(value), '\\n'); f:close()\n"
                          "end\n"
                          "local function png_width(path)\n"
                          "  local f = io.open(path, 'rb'); local b = f:read(24); f:close()\n"
                          "  return b:byte(17) * 16777216 + b:byte(18) * 65536 + b:byte(19) * 256 + b:byte(20)\n"
                          "end\n";

} // namespace

// The script takes all shots in one run of the client and notes their paths. The checks start
// after the client has exited, working from its log, its saved config and the files it left.
TEST(WindowedClient, ShotsMatchTheGoldenCarryMetadataAndFollowAResize)
{
    // 90 % of this screen is 640 x 360: the first start picks the size itself.
    xvfb_display_t x;
    ASSERT_TRUE(x.start(712, 400));
    temp_dir_t tmp;
    // The new resolution need not show in the very next frame, so the script keeps taking shots
    // until one is 800 wide. After 200 tries it gives up without a "resized" line, which the count
    // check further down reports.
    tmp.write("shots.lua", std::string(_note) +
                               "note('gpu', Client.gpu().type)\n"
                               "wait(2)\n" // the splash has given way to the menu
                               "for i = 1, 3 do note('shot', Screenshot.take()) end\n"
                               "note('hidden', Screenshot.take(true))\n"
                               "Config.set('graphics.resolution', '800x450')\n"
                               "for i = 1, 200 do\n"
                               "  local path = Screenshot.take()\n"
                               "  if png_width(path) == 800 then note('resized', path) break end\n"
                               "end\n"
                               "quit()\n");
    client_process_t run;
    run.env = x.client_env();
    // A named player skips the welcome form (its suggested name is random).
    ASSERT_TRUE(run.start(tmp, {"--graphics.fullscreen=false", "--graphics.msaa=0", "--player.name=Tester",
                                "--exec=" + tmp.file("shots.lua")}));
    ASSERT_TRUE(run.finish(120000)) << run.log();
    EXPECT_EQ(run.code, 0) << run.out;
    std::string log = run.log();
    EXPECT_NE(log.find("graphics.resolution=640x360"), std::string::npos) << log;
    EXPECT_NE(test_read_file(tmp.file("config.json")).find("\"800x450\""), std::string::npos);
    EXPECT_NE(log.find("Swapchain resized (800x450)"), std::string::npos) << log;
    auto results = results_of(tmp);
    // Asserted before the lookup, because find() would return end() for a missing key and must not
    // be dereferenced then.
    ASSERT_EQ(results.count("gpu"), 1u) << run.out;
    EXPECT_EQ(results.find("gpu")->second, "cpu");

    // Names: the stem of the time, then "_2", "_3" while the second lasts.
    std::vector<std::string> shots;
    for (auto [it, end] = results.equal_range("shot"); it != end; ++it)
        shots.push_back(it->second);
    ASSERT_EQ(shots.size(), 3u);
    // Group 1 is the time stem and group 3 the number after the underscore, unmatched for the
    // first shot of a second.
    std::regex name("screenshots/(\\d{4}-\\d\\d-\\d\\d_\\d\\d\\.\\d\\d\\.\\d\\d)(_(\\d+))?\\.png");
    std::string last_stem;
    unsigned counter = 0;
    for (const std::string &shot : shots) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(shot, m, name)) << shot;
        // Follows the clock instead of assuming one second for all three: shots within the same
        // second count 1, 2, 3, but if the second changes after the first they count 1, 1, 2.
        counter = m[1].str() == last_stem ? counter + 1 : 1;
        last_stem = m[1].str();
        EXPECT_EQ(m[3].matched ? (unsigned)std::stoul(m[3].str()) : 1u, counter) << shot;
    }

    // The picture: the menu screen of a client with no server, the golden
    // within 8 per channel on all but 0.5 % of pixels.
    image_t shot;
    ASSERT_TRUE(image_load(tmp.file(shots.back()), &shot));
    ASSERT_EQ(shot.width, 640);
    ASSERT_EQ(shot.height, 360);
    // MAPLORN_UPDATE_GOLDEN=1 writes the shot as the new golden, for review.
    const std::string golden_path = std::string(MAPLORN_SOURCE_DIR) + "/tests/client/graphics/golden/interface_640x360.png";
    // In this mode the shot is copied over the golden first and then compared with its own copy,
    // so the comparison passes.
    if (getenv("MAPLORN_UPDATE_GOLDEN"))
        std::filesystem::copy_file(tmp.file(shots.back()), golden_path,
                                   std::filesystem::copy_options::overwrite_existing);
    image_t golden;
    ASSERT_TRUE(image_load(golden_path, &golden));
    ASSERT_EQ(golden.width, shot.width);
    ASSERT_EQ(golden.height, shot.height);
    size_t off = 0;
    // Counts pixels, not channels: the break leaves the channel loop at the first difference above
    // 8, so a pixel adds at most one.
    for (size_t i = 0; i < shot.rgb.size(); i += 3)
        for (int c = 0; c < 3; c++)
            if (std::abs((int)shot.rgb[i + c] - (int)golden.rgb[i + c]) > 8) {
                off++;
                break;
            }
    // Multiplying by 200 expresses 0.5 % without fractions: of 230400 pixels, at most 1152 may
    // differ.
    EXPECT_LE(off * 200, (size_t)shot.width * shot.height) << off << " pixels differ";

    // Without the interface the screen is the cleared black.
    ASSERT_EQ(results.count("hidden"), 1u);
    image_t hidden;
    ASSERT_TRUE(image_load(tmp.file(results.find("hidden")->second), &hidden));
    bool black = true;
    for (uint8_t v : hidden.rgb)
        black = black && v == 0;
    EXPECT_TRUE(black);

    ASSERT_EQ(results.count("resized"), 1u) << run.out;
    image_t resized;
    ASSERT_TRUE(image_load(tmp.file(results.find("resized")->second), &resized));
    // The script only looked at the width, so the height is checked here.
    EXPECT_EQ(resized.height, 450);

    // Every file: one iTXt right after IHDR, valid CRC, members in order.
    for (const std::string &path : shots) {
        std::string meta = png_metadata(tmp.file(path));
        // regex_match must cover the whole text, so an extra member, a missing one or a different
        // order fails. With no server the weather id is empty and there is no seed.
        std::regex members("\\{\n  \"player\": \"Tester\",\n  \"version\": \"[^\"]+\",\n  \"commit\": \"[^\"]+\",\n"
                           "  \"weather\": \\{\n    \"id\": \"\",\n    \"intensity\": 0\\.0\n  \\}\n\\}");
        EXPECT_TRUE(std::regex_match(meta, members)) << meta;
    }
}

// Starts the client with --launch, waits until the server answers commands, takes a shot whose
// metadata must carry the world seed, then sends SIGTERM and expects a clean exit with no server
// process left over.
TEST(WindowedClient, LaunchEntersTheGameAndSigtermStopsBothProcesses)
{
    xvfb_display_t x;
    ASSERT_TRUE(x.start(712, 400));
    temp_dir_t tmp;
    // A wrapper around the real server. The shell writes its own pid and then becomes the server
    // through exec, which keeps the pid, so server.pid names the server itself. "$@" passes on the
    // arguments the wrapper was started with.
    tmp.write("server", std::string("#!/bin/sh\necho $$ > server.pid\nexec ") + MAPLORN_BINARY_DIR +
                            "/server --assets-dir=" + MAPLORN_BASE_ASSETS_DIR +
                            " --server.spawn-pregen-radius=0 --logs-dir=" + tmp.file("server-logs") +
                            " \"$@\"\n");
    // The script needs its execute permission before it can be started as a program.
    chmod(tmp.file("server").c_str(), 0755);
    // Polls for up to 1200 x 0.05 = 60 seconds. Any reply other than this one refusal means that
    // the server is reachable, even if the command itself fails. There is no quit() at the end,
    // because the client has to be running when the signal comes.
    tmp.write("shot.lua", std::string(_note) +
                              "for i = 1, 1200 do\n"
                              "  local ok, text = __server_rpc('1')\n"
                              "  if ok or text ~= 'the server is not accepting commands (not connected?)' then break end\n"
                              "  wait(0.05)\n"
                              "end\n"
                              "note('shot', Screenshot.take())\n");
    client_process_t run;
    run.env = x.client_env();
    ASSERT_TRUE(run.start(tmp, {"--graphics.resolution=640x360", "--graphics.fullscreen=false", "--launch=five",
                                "--world.seed=5", "--exec=" + tmp.file("shot.lua"),
                                "--graphics.shadow-quality=0", "--graphics.bloom=0", "--graphics.lod-distance=0",
                                "--graphics.fluid-refraction=0"}));
    ASSERT_TRUE(run.wait_log("Requested 27 chunk(s) around spawn (dim 0)", 90000)) << run.log();
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The note is written after the shot returns, so once it appears the path is known. The
    // deadline keeps a script that never gets there from hanging the test, and the count check
    // below then fails with the log.
    while (results_of(tmp).count("shot") == 0 && std::chrono::steady_clock::now() < until) {
        run.drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    auto results = results_of(tmp);
    ASSERT_EQ(results.count("shot"), 1u) << run.log();
    std::string meta = png_metadata(tmp.file(results.find("shot")->second));
    EXPECT_NE(meta.find("\n  \"seed\": 5,\n"), std::string::npos) << meta;
    // Read while the server is still up, so its exit can be checked after the client has ended.
    int server_pid = std::stoi(test_read_file(tmp.file("server.pid")));
    run.signal(SIGTERM);
    // The session ends a frame at a time, and the forked server saves: a
    // loaded machine took more than a minute over both.
    ASSERT_TRUE(run.finish(300000)) << run.log();
    EXPECT_EQ(run.code, 0) << run.out;
    EXPECT_NE(run.log().find("Received signal (15). Shutting down..."), std::string::npos);
    // Signal 0 sends nothing and only asks whether the pid exists. A process that has ended but
    // was not waited for still exists, so a failure here shows that it was reaped too.
    EXPECT_NE(kill(server_pid, 0), 0); // gone and reaped
}

// Both start-up failures must end with exit code 3, so the logged message is what tells them
// apart.
TEST(WindowedClient, NoDisplayOrNoDriverExitsThree)
{
    xvfb_display_t x;
    ASSERT_TRUE(x.start(712, 400));
    temp_dir_t tmp;
    // A driver manifest naming a library that does not exist.
    tmp.write("none_icd.json", "{\"file_format_version\": \"1.0.0\", \"ICD\": {\"library_path\": \"" + tmp.file("none.so") +
                                   "\", \"api_version\": \"1.3.0\"}}");
    // The entries of env follow the env command: "-u NAME" removes a variable and "NAME=value"
    // sets one.
    struct case_t {
        std::vector<std::string> env;
        const char *logged;
    };
    std::vector<std::string> no_driver = x.client_env();
    // Replaces the second entry by position, so this depends on client_env() keeping its driver
    // setting there. The display entry must survive, or the run would fail at the window and never
    // reach the search for a GPU.
    no_driver[1] = "VK_ICD_FILENAMES=" + tmp.file("none_icd.json");
    const case_t cases[] = {
        // SDL falls back to its offscreen driver, which has no Vulkan window.
        {{"-u", "DISPLAY", "-u", "WAYLAND_DISPLAY"}, "Failed to create the window: "},
        {no_driver, "No Vulkan capable GPU found"},
    };
    for (const case_t &c : cases) {
        // A new directory for each case, so the log searched below comes from this run alone.
        temp_dir_t run_dir;
        client_process_t run;
        run.env = c.env;
        ASSERT_TRUE(run.start(run_dir, {"--graphics.resolution=640x360", "--graphics.fullscreen=false"}));
        ASSERT_TRUE(run.finish(60000));
        EXPECT_EQ(run.code, 3) << c.logged << run.out;
        std::string log = run.log();
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        // The general message is expected in both cases, in addition to the specific cause.
        EXPECT_NE(log.find("Failed to initialize graphics"), std::string::npos) << log;
    }
}
