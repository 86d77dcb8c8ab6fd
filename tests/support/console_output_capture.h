// Console test support: the "console:output" lines sessions publish, read back
// with a marker line queued after a job to know that the job has run; plus the
// reply channel of a test command caller, the per-test log folder and the
// working-directory switch the console and command tests share.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/commands.h"
#include "engine/console_session.h"
#include "engine/events.h"
#include "tests/support/test_support.h"

struct console_output_line_t {
    uint32_t id;
    int32_t kind;
    std::string text;
};

// Collects every "console:output" line from start() to stop(); both run while
// the event bus is up. Marker lines start with "@mark" and are left out of
// every result.
class console_output_capture_t {
public:
    void start();
    void stop();

    // Runs line in the session and returns the lines it published for it.
    std::vector<console_output_line_t> run(console_session_t *session, const std::string &line);
    // run, texts only.
    std::vector<std::string> texts(console_session_t *session, const std::string &line);
    // run, as (kind, text) pairs.
    std::vector<std::pair<int32_t, std::string>> kinds_texts(console_session_t *session, const std::string &line);
    // The single line a failing line published, expected to be an error.
    std::string error_of(console_session_t *session, const std::string &line);

    // How many lines arrived so far: an index for texts_since and wait_text.
    size_t count();
    // The session's texts published from index from on, up to a marker queued now.
    std::vector<std::string> texts_since(size_t from, console_session_t *session);
    // texts_since the end of the previous fresh_texts call (or the start).
    std::vector<std::string> fresh_texts(console_session_t *session);

    // Every line of a session so far.
    std::vector<console_output_line_t> lines_of(uint32_t id);
    std::vector<std::string> texts_of(uint32_t id);
    // Every line of every session so far.
    std::vector<console_output_line_t> all();

    // Waits up to 10 s for a line of the session with this text, from index from on.
    bool wait_text(uint32_t id, const std::string &text, size_t from = 0);
    // Waits for a line of the session that ends with suffix; returns it (id 0
    // and a failed check when none came).
    console_output_line_t wait_suffix(uint32_t id, const std::string &suffix);

private:
    static void _on_output(event_t *event, void *user);
    // Queues a new marker into the session and waits until it is published;
    // returns the index of the marker line.
    size_t _mark(console_session_t *session);
    // The session's lines in [from, to), marker lines left out.
    std::vector<console_output_line_t> _lines_between(uint32_t id, size_t from, size_t to);

    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<console_output_line_t> lines_;
    uint64_t listener_ = 0;
    size_t fresh_from_ = 0;
};

// What one command run answered; safe to fill from any thread.
struct command_reply_log_t {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::pair<command_status_t, std::string>> replies;
    int done = 0;

    // Waits up to 10 s until done was called count times.
    bool wait_done(int count = 1);
};

// A context whose reply and done land in log (which lives behind its caller data).
command_context_t command_reply_context(command_reply_log_t *log, const char *source = "console",
                                        const char *player = "", console_session_t *session = NULL);

// The logger writing every level into a folder of its own while it lives; the
// test stops the logger once no thread logs any more.
struct log_file_t {
    temp_dir_t dir;
    log_file_t();
    // Everything logged so far, all files of the folder.
    std::string text() const;
    bool has(const std::string &needle) const { return text().find(needle) != std::string::npos; }
};

// Switches the working directory for the scope (run() reads scripts/ from it).
struct cwd_guard_t {
    std::string saved;
    explicit cwd_guard_t(const std::string &path);
    ~cwd_guard_t();
};
