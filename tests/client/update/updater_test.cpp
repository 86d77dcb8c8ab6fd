// The updater end to end: the real maplorn program, headless, in a temporary
// install folder, checking a manifest and downloading builds that a loopback
// HTTP server serves, then swapping them in on exit and restarting.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engine/platform.h"
#include "engine/process.h"
#include "tests/client/update/update_test_support.h"
#include "tests/support/test_support.h"

namespace {

// One headless run of the client with the install folder as its working folder.
struct updater_run_t {
    // Standard output and standard error together. They are read in turns, so the order between
    // the two is not reliable.
    std::string out;
    // The text of every file in the run's logs folder, joined in whatever order the folder lists
    // them.
    std::string log;
    // Stays at -1 when the process could not be created, so a check for exit code 0 fails instead
    // of passing on a default.
    int32_t code = -1;
};

// Writes the script, starts the client through env and gathers its output until it exits or 60
// seconds pass. "env -C" makes install the working folder, where the swap happens, while
// configuration, logs and worlds go to home. The program comes from the build folder, not from
// install, so tests may put any file there as "maplorn". Runs that share a home also share what
// the client saved in config.json.
updater_run_t client_run(const temp_dir_t &install, const temp_dir_t &home, const std::string &script,
                         const std::vector<std::string> &extra)
{
    home.write("run.lua", script);
    // Drops the logs of an earlier run with the same home, so run.log speaks for this run alone.
    std::filesystem::remove_all(home.file("logs"));
    std::vector<std::string> args = {"env",
                                     "-C",
                                     install.path(),
                                     MAPLORN_BINARY_DIR "/maplorn",
                                     "--headless",
                                     "--config=" + home.file("config.json"),
                                     "--logs-dir=" + home.file("logs"),
                                     "--worlds-dir=" + home.file("worlds"),
                                     "--plugins-dir=" + home.file("plugins"),
                                     std::string("--assets-dir=") + MAPLORN_BASE_CLIENT_ASSETS_DIR,
                                     "--exec=" + home.file("run.lua")};
    args.insert(args.end(), extra.begin(), extra.end());
    // These pointers refer into the strings of args, so args must not change from here until the
    // process has been created.
    std::vector<char *> argv;
    for (std::string &arg : args)
        argv.push_back(arg.data());
    // The argument array has to end in a null pointer.
    argv.push_back(nullptr);
    updater_run_t run;
    process_t *process = process_create("/usr/bin/env", argv.data());
    if (!process)
        return run;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    char buffer[4096];
    while (std::chrono::steady_clock::now() < until) {
        int64_t n;
        // Both streams are emptied on each round; a child that fills a pipe nobody reads would
        // block and never exit.
        while ((n = process_stdout_read(process, buffer, sizeof buffer)) > 0)
            run.out.append(buffer, (size_t)n);
        while ((n = process_stderr_read(process, buffer, sizeof buffer)) > 0)
            run.out.append(buffer, (size_t)n);
        if (!process_alive_check(process, &run.code))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    process_destroy(process);
    // With an error code, a missing logs folder gives an empty loop instead of an exception, and
    // log stays empty.
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(home.file("logs"), ec))
        run.log += test_read_file(entry.path().string());
    return run;
}

// Waits for the check that start-up began, then runs body and quits.
std::string script_after_check(const std::string &body)
{
    // The wait gives up after 20 seconds and prints the state anyway, so a check that hangs shows
    // as a wrong STATE line. A good one reads like "STATE available [9.9.9] [new] []". The body
    // comes after the print and before quit(), so it can rely on the check being over.
    return "local t = now()\n"
           "while (Updater.status().busy or Updater.status().state == 'checking') and now() - t < 20 do\n"
           "  wait(0.05)\n"
           "end\n"
           "local s = Updater.status()\n"
           "print('STATE ' .. s.state .. ' [' .. s.version .. '] [' .. s.commit .. '] [' .. s.error .. ']')\n" +
           body +
           "\nquit()\n";
}

// May be appended several times to one script, since Lua lets a chunk declare the same local
// again. Each copy prints its own DOWNLOAD line with the state and error in which that download
// ended.
const char *const k_wait_download = "local t2 = now()\n"
                                    "while Updater.status().busy and now() - t2 < 20 do wait(0.05) end\n"
                                    "local d = Updater.status()\n"
                                    "print('DOWNLOAD ' .. d.state .. ' [' .. d.error .. ']')\n";

// Builds one element of the manifest's "versions" list. The texts are pasted in without escaping,
// and platform must already be JSON members, as client_component returns them.
std::string entry_json(const std::string &version, const std::string &commit, const std::string &platform)
{
    return "{\"version\":\"" + version + "\",\"commit\":\"" + commit + "\",\"notes\":\"n " + version +
           "\",\"platforms\":{" + platform + "}}";
}

// size is the length of the compressed file and unpacked that of the tar inside it. A file of
// "c.tar.zst" with 1 and 1 gives
// "linux-x64":{"client":{"file":"c.tar.zst","size":1,"unpacked":1}}.
std::string client_component(const std::string &file, uint64_t size, uint64_t unpacked)
{
    return "\"linux-x64\":{\"client\":{\"file\":\"" + file + "\",\"size\":" + std::to_string(size) +
           ",\"unpacked\":" + std::to_string(unpacked) + "}}";
}

} // namespace

class UpdaterProgram : public testing::Test {
protected:
    // The served folder and its server are shared by all tests of the suite, so each test writes
    // its manifest under a name of its own.
    static void SetUpTestSuite()
    {
        site = new temp_dir_t();
        server = new update_http_server_t(site->path());
    }
    static void TearDownTestSuite()
    {
        // The server goes first, as it is still serving the folder.
        delete server;
        delete site;
    }
    // Passed on the command line, so it needs no entry in config.json; a run without it has no
    // manifest address at all.
    std::string manifest_option(const std::string &name) const
    {
        return "--updater.manifest-url=" + server->url("/" + name);
    }
    static temp_dir_t *site;
    static update_http_server_t *server;
    // New for each test but kept between the runs inside one, which lets a second run find the
    // first one's declined builds or backups.
    temp_dir_t install, home;
};
temp_dir_t *UpdaterProgram::site = nullptr;
update_http_server_t *UpdaterProgram::server = nullptr;

TEST_F(UpdaterProgram, CheckOutcomesFollowTheManifest)
{
    ASSERT_GT(server->port, 0);
    // The client must report the same version and commit as this test program, or the "same build"
    // case would be offered as an update.
    std::string current = version_number_get(), commit = version_commit_get();
    // Nothing is downloaded in this test; the component only has to exist for the version to count
    // as having a build.
    std::string build = client_component("c.tar.zst", 1, 1);
    struct check_case_t {
        const char *what;
        std::string manifest; // empty: none served
        const char *state;
        const char *log;
    };
    // A build is offered because it differs from the running one, not because it is newer: 0.0.1
    // is offered, and so is the same version with another commit. Without "latest" the first
    // object in the list is taken, past the stray 7. A "latest" that names no listed version
    // offers nothing, even though 6.0 has a build.
    const check_case_t cases[] = {
        {"missing", "", "failed [] [] [The requested URL returned error: 404 (HTTP 404)]", "Update check skipped: "},
        {"not an object", "[1,2]", "failed [] [] [the manifest is not readable]", "is not a JSON object"},
        {"same build", "{\"versions\":[" + entry_json(current, commit, build) + "]}", "uptodate", "Up to date ("},
        {"older is offered too",
         "{\"latest\":\"0.0.1\",\"versions\":[" + entry_json(current, commit, build) + "," +
             entry_json("0.0.1", "aaa", build) + "]}",
         "available [0.0.1] [aaa] []", "Update available: 0.0.1 (aaa), we are "},
        {"same version, other commit", "{\"versions\":[" + entry_json(current, "other", build) + "]}",
         "available", "Update available: "},
        {"no latest, first object", "{\"versions\":[7," + entry_json("5.0", "f", build) + "]}",
         "available [5.0] [f]", "Update available: 5.0 (f)"},
        {"latest matches nothing", "{\"latest\":\"7.0\",\"versions\":[" + entry_json("6.0", "b", build) + "]}",
         "uptodate", "The manifest has no linux-x64 build to offer"},
        {"no build for us", "{\"versions\":[" + entry_json("6.0", "b", "\"windows-x64\":{}") + "]}", "uptodate",
         "The manifest has no linux-x64 build to offer"},
    };
    // One client run: the script serves each case's manifest in turn and checks
    // again; the first case is the check of start-up.
    std::filesystem::remove(site->file("check.json"));
    std::string script;
    for (size_t i = 0; i < std::size(cases); i++) {
        // Case 0 leaves the file absent, so the check at start-up gets a 404. Later cases write
        // their manifest first and then ask for a check themselves.
        if (i > 0) {
            // Lua's long brackets take the JSON as it is, quotes and "]}" included. The file is
            // closed before Updater.check(), so the server can't hand out a half-written manifest.
            script += "do local f = io.open([==[" + site->file("check.json") + "]==], 'w') f:write([==[" +
                      cases[i].manifest + "]==]) f:close() end\nUpdater.check()\n";
        }
        script += "local t = now()\n"
                  "while (Updater.status().busy or Updater.status().state == 'checking') and now() - t < 20 do\n"
                  "  wait(0.02)\n"
                  "end\n"
                  "local s = Updater.status()\n"
                  "print('CASE " + std::to_string(i) + " ' .. s.state .. ' [' .. s.version .. '] [' .. s.commit .. "
                  "'] [' .. s.error .. ']')\n";
    }
    updater_run_t run = client_run(install, home, script + "quit()\n", {manifest_option("check.json")});
    EXPECT_EQ(run.code, 0);
    size_t at = 0;
    for (size_t i = 0; i < std::size(cases); i++) {
        const check_case_t &c = cases[i];
        // Only the start of the line is compared, so a state given without brackets leaves
        // version, commit and error open.
        std::string line = "CASE " + std::to_string(i) + " " + c.state;
        EXPECT_NE(run.out.find(line), std::string::npos) << c.what << ": " << run.out;
        // Searches on from the previous match, so the messages must come in the order of the
        // cases. The last two cases expect the same text, and a search from the top would find one
        // line for both.
        at = run.log.find(c.log, at);
        EXPECT_NE(at, std::string::npos) << c.what << ": " << run.log;
        // After a miss there is no position to go on from, and each later case would fail for that
        // reason alone.
        if (at == std::string::npos)
            break;
        // Steps past the start of this match, so the next case can't find the same message again.
        at++;
    }
}

TEST_F(UpdaterProgram, ADeclinedBuildIsListedButNotOfferedAgain)
{
    // Twenty declined builds, "0.0 c" to "0.19 c", oldest first.
    std::string declined = "[";
    for (int i = 0; i < 20; i++)
        declined += std::string(i ? "," : "") + "\"0." + std::to_string(i) + " c\"";
    declined += "]";
    home.write("config.json", "{\"updater\":{\"declined\":" + declined + "}}");
    std::string build = client_component("c.tar.zst", 1, 1);
    site->write("decline.json", "{\"latest\":\"9.9.9\",\"versions\":[" + entry_json("9.9.8", "old", build) + "," +
                                    entry_json("9.9.9", "new", build) + "]}");
    // Prints a ROW for each listed version; neither is the running build, so both should read
    // "true false".
    const std::string versions = "for _, v in ipairs(Updater.versions()) do print('ROW ' .. v.version .. ' ' .. "
                                 "tostring(v.available) .. ' ' .. tostring(v.current)) end\n";
    updater_run_t first = client_run(install, home, script_after_check(versions + "Updater.decline()\n"),
                                     {manifest_option("decline.json")});
    EXPECT_NE(first.out.find("STATE available [9.9.9] [new]"), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("ROW 9.9.8 true false"), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("ROW 9.9.9 true false"), std::string::npos) << first.out;
    EXPECT_NE(first.log.find("Update 9.9.9 new declined; it will not be offered again"), std::string::npos);
    std::string config = test_read_file(home.file("config.json"));
    // Declining 9.9.9 makes 21 entries. With "0.4 c" gone and "0.5 c" kept, the five oldest were
    // dropped and 16 remain, the new one behind "0.19 c".
    EXPECT_EQ(config.find("\"0.4 c\""), std::string::npos) << config;
    EXPECT_NE(config.find("\"0.5 c\""), std::string::npos) << config;
    EXPECT_LT(config.find("\"0.19 c\""), config.find("\"9.9.9 new\"")) << config;

    // The same home carries the saved list into a second start. The state is still "available", so
    // the build can be picked by hand; only the log tells that it is not offered.
    updater_run_t second = client_run(install, home, script_after_check(""), {manifest_option("decline.json")});
    EXPECT_NE(second.out.find("STATE available"), std::string::npos) << second.out;
    EXPECT_NE(second.log.find("9.9.9 new was declined before: listed, not offered"), std::string::npos)
        << second.log;
}

TEST_F(UpdaterProgram, AStagedBuildIsSwappedInOnExitAndRestarts)
{
    // The build: a stub program that notes how it was started, and content.
    temp_dir_t build;
    // Stands in for the new program. It writes its arguments to its working folder, which proves
    // both that it was started and with what.
    build.write("maplorn", "#!/bin/sh\necho \"$@\" > restarted.txt\n");
    // The tar carries this mode into the install; without the execute bit the restart could not
    // run the script.
    std::filesystem::permissions(build.file("maplorn"), std::filesystem::perms(0755));
    build.write("content/base.txt", "new content");
    std::string tar_path = home.file("b.tar");
    std::string command = "tar -C '" + build.path() + "' -cf '" + tar_path + "' .";
    ASSERT_EQ(system(command.c_str()), 0);
    std::string tar = test_read_file(tar_path);
    std::filesystem::remove(tar_path);
    std::string packed = zstd_of(tar);
    site->write("build.tar.zst", packed);
    // The unpacked size must match exactly, so it is taken from the tar itself, headers and
    // padding included, and not from the sum of the file sizes.
    uint64_t unpacked = tar.size(), size = packed.size();
    site->write("build.json", "{\"versions\":[" + entry_json("9.9.9", "new", client_component("build.tar.zst", size,
                                                                                                  unpacked)) +
                                  "]}");
    // Plain text is enough here, because the running client is started from the build folder and
    // this file only has to be moved aside.
    install.write("maplorn", "old program");
    install.write("content/old.txt", "old content");
    install.write("notes.old", "the player's own");

    // The closing Updater.check() must return false: once a build is staged, no new check may
    // start. The quit() that follows triggers the swap.
    updater_run_t run = client_run(install, home,
                                   script_after_check("print('UPDATE ' .. tostring(Updater.update()))\n" +
                                                      std::string(k_wait_download) +
                                                      "print('CHECK ' .. tostring(Updater.check()))\n"),
                                   {manifest_option("build.json")});
    EXPECT_EQ(run.code, 0);
    EXPECT_NE(run.out.find("UPDATE true"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("DOWNLOAD staged"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("CHECK false"), std::string::npos) << run.out;
    EXPECT_NE(run.log.find("Version 9.9.9 (new) is staged; it is applied on exit"), std::string::npos);
    EXPECT_NE(run.log.find("Restarting into the updated build"), std::string::npos) << run.log;

    // The restarted stub may still be at work when client_run returns, so its file is awaited for
    // up to 10 seconds.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!std::filesystem::exists(install.file("restarted.txt")) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::string restarted = test_read_file(install.file("restarted.txt"));
    // The restart hands on the original command line, so the new program would run with the same
    // options and script.
    EXPECT_NE(restarted.find("--headless"), std::string::npos) << restarted;
    EXPECT_NE(restarted.find("--exec=" + home.file("run.lua")), std::string::npos) << restarted;
    EXPECT_EQ(test_read_file(install.file("content/base.txt")), "new content");
    EXPECT_EQ(test_read_file(install.file("maplorn.old")), "old program");
    EXPECT_EQ(test_read_file(install.file("content.old/old.txt")), "old content");
    // The staging folder is gone after the swap, while the backups remain until a later start.
    EXPECT_FALSE(std::filesystem::exists(install.file("cache/update")));

    // The next start removes the backups of that swap and nothing else; with
    // no manifest set, nothing can be checked or downloaded.
    updater_run_t next = client_run(install, home,
                                    "print('OFF ' .. Updater.status().state .. ' ' .. tostring(Updater.check()) .. "
                                    "' ' .. tostring(Updater.update()))\nquit()\n",
                                    {});
    EXPECT_NE(next.out.find("OFF disabled false false"), std::string::npos) << next.out;
    EXPECT_NE(next.log.find("No updater.manifest_url configured: updates are off"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(install.file("maplorn.old")));
    EXPECT_FALSE(std::filesystem::exists(install.file("content.old")));
    // This name ends in ".old" too, but no swap recorded it.
    EXPECT_EQ(test_read_file(install.file("notes.old")), "the player's own");
    EXPECT_EQ(test_read_file(install.file("content/base.txt")), "new content");
}

TEST_F(UpdaterProgram, CancelAndFailedDownloadsLeaveNothingStaged)
{
    std::string build = client_component("build.tar.zst", 1, 1);
    // Three ways to fail. 9.9.9 comes first, so update() without a version takes it; its full
    // address points to the trickling body and its size matches the 1 MiB announced there. The
    // file of 9.9.8 is never written, which gives a 404. The file of 9.9.7 arrives but is no zstd
    // data.
    site->write("cancel.json",
                "{\"versions\":[" + entry_json("9.9.9", "slow", client_component(server->url("/slow"), 1 << 20, 4096)) +
                    "," + entry_json("9.9.8", "gone", client_component("gone.tar.zst", 10, 10)) + "," +
                    entry_json("9.9.7", "bad", client_component("bad.tar.zst", 10, 10)) + "]}");
    site->write("bad.tar.zst", "not zstd at all");
    // Waits until progress leaves 0, so the cancel hits a transfer that is under way; /slow goes
    // on for some 30 seconds, long enough not to finish first. Each download is awaited before the
    // next one is asked for. Version 1.0 isn't in the manifest and must fail without a transfer.
    std::string script = "print('UPDATE ' .. tostring(Updater.update()))\n"
                         "local t1 = now()\n"
                         "while Updater.status().progress == 0 and now() - t1 < 10 do wait(0.02) end\n"
                         "print('BUSY ' .. tostring(Updater.check()) .. ' ' .. Updater.status().state)\n"
                         "Updater.cancel()\n" +
                         std::string(k_wait_download) + "Updater.update('9.9.8')\n" + k_wait_download +
                         "Updater.update('9.9.7')\n" + k_wait_download + "Updater.update('1.0')\n" +
                         k_wait_download;
    updater_run_t run = client_run(install, home, script_after_check(script), {manifest_option("cancel.json")});
    EXPECT_EQ(run.code, 0);
    EXPECT_NE(run.out.find("BUSY false downloading"), std::string::npos) << run.out;
    // A cancelled download goes back to "available" instead of "failed", so the build can be asked
    // for again.
    EXPECT_NE(run.out.find("DOWNLOAD available [cancelled]"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("(HTTP 404)]"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("DOWNLOAD failed [the download does not unpack (corrupt or truncated)]"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("DOWNLOAD failed [this release has no files for your platform]"), std::string::npos)
        << run.out;
    EXPECT_NE(run.log.find("Update download failed: cancelled"), std::string::npos);
    EXPECT_EQ(run.log.find("Restarting into the updated build"), std::string::npos);
    // Checked after all four attempts, so none of them may leave its download or staging folder
    // behind.
    EXPECT_FALSE(std::filesystem::exists(install.file("cache/update")));
}

TEST_F(UpdaterProgram, VersionAndHelpRunsCheckNothing)
{
    site->write("help.json", "{\"versions\":[" + entry_json("9.9.9", "x", client_component("a", 1, 1)) + "]}");
    install.write("maplorn.old", "kept");
    // Together with the file above, this is what a finished swap leaves. An ordinary start would
    // delete maplorn.old because it is recorded here, so its survival shows that these runs skip
    // the clean-up.
    install.write("cache/update_backups.json", "[\"maplorn.old\"]");
    for (const char *option : {"--version", "--help"}) {
        // The manifest offers a build, so a check that did run would have something to report. The
        // quit() script ends the client in case the option alone did not.
        updater_run_t run = client_run(install, home, "quit()\n", {option, manifest_option("help.json")});
        EXPECT_EQ(run.code, 0) << option;
        // Messages such as "Update available" and "Update check skipped" contain this word, so its
        // absence shows that no such outcome was logged.
        EXPECT_EQ(run.log.find("Update"), std::string::npos) << option << ": " << run.log;
        EXPECT_EQ(test_read_file(install.file("maplorn.old")), "kept") << option;
    }
}
