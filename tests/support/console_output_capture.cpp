// Console test support: output capture, log folder and working-directory switch.
#include "tests/support/console_output_capture.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "engine/logger.h"

// Collects console output from the event bus in one list that a mutex guards, so tests can ask
// what a session printed. To find where an answer ends, a unique marker is executed after the
// command and its echo awaited; the session's lines between the two positions are the answer.
// Markers are left out of the returned lists. Command replies are gathered separately, through a
// log whose address travels inside the command context. Helpers for the log folder and the working
// folder complete the set.
static const char MARKER_PREFIX[] = "@mark";
static const auto WAIT_LIMIT = std::chrono::seconds(10);

static bool _is_marker(const std::string &text)
{
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    return text.rfind(MARKER_PREFIX, 0) == 0;
}

void console_output_capture_t::start()
{
    // The bus gets a bare pointer to this object, so stop() has to run before the object goes
    // away.
    listener_ = events_listen(events_type_register("console:output"), &_on_output, this);
}

void console_output_capture_t::stop()
{
    if (listener_) events_unlisten(listener_);
    // Cleared so that a second stop() does nothing.
    listener_ = 0;
}

void console_output_capture_t::_on_output(event_t *event, void *user)
{
    auto *self = (console_output_capture_t *)user;
    auto *payload = (console_output_event_t *)event->payload;
    // The size covers 8 bytes ahead of the text, the text and its closing zero: "ok" gives 8 + 2 +
    // 1 = 11.
    EXPECT_EQ(event->size, 8 + strlen(payload->text) + 1);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->lines_.push_back({payload->session_id, payload->kind, payload->text});
    self->cv_.notify_all();
}

size_t console_output_capture_t::_mark(console_session_t *session)
{
    // Shared by all captures, so no two markers in the process are equal and an old echo can't be
    // taken for a new one.
    static std::atomic<uint64_t> counter{0};
    std::string marker = MARKER_PREFIX + std::to_string(++counter);
    uint32_t id = console_session_id_get(session);
    // Taken before the marker is executed, so an echo that arrives before the wait begins is still
    // found.
    size_t from = count();
    EXPECT_TRUE(console_session_execute(session, ("'" + marker + "'").c_str()));
    std::unique_lock<std::mutex> lock(mutex_);
    size_t at = 0;
    // The search leaves at on the marker's index. If time runs out, at equals the number of lines,
    // so callers get what has arrived so far.
    bool found = cv_.wait_for(lock, WAIT_LIMIT, [&] {
        for (at = from; at < lines_.size(); at++)
            if (lines_[at].id == id && lines_[at].text == marker) return true;
        return false;
    });
    EXPECT_TRUE(found) << "the session published no marker";
    return at;
}

std::vector<console_output_line_t> console_output_capture_t::run(console_session_t *session, const std::string &line)
{
    // With 5 lines held, an answer of two lines lands at 5 and 6 and the marker at 7, so the range
    // from 5 up to but not including 7 is returned. Lines of other sessions in between are
    // filtered out by id.
    size_t from = count();
    EXPECT_TRUE(console_session_execute(session, line.c_str())) << line;
    return _lines_between(console_session_id_get(session), from, _mark(session));
}

static std::vector<std::string> _texts(const std::vector<console_output_line_t> &lines)
{
    std::vector<std::string> out;
    for (const console_output_line_t &l : lines) out.push_back(l.text);
    return out;
}

std::vector<std::string> console_output_capture_t::texts(console_session_t *session, const std::string &line)
{
    return _texts(run(session, line));
}

std::vector<std::pair<int32_t, std::string>> console_output_capture_t::kinds_texts(console_session_t *session,
                                                                                   const std::string &line)
{
    std::vector<std::pair<int32_t, std::string>> out;
    for (const console_output_line_t &l : run(session, line)) out.push_back({l.kind, l.text});
    return out;
}

std::string console_output_capture_t::error_of(console_session_t *session, const std::string &line)
{
    std::vector<console_output_line_t> out = run(session, line);
    EXPECT_EQ(out.size(), 1u) << line;
    // The size check above does not end the test, so an empty answer must return before out[0] is
    // read.
    if (out.empty()) return "";
    EXPECT_EQ(out[0].kind, CONSOLE_STATUS_ERROR) << line;
    return out[0].text;
}

size_t console_output_capture_t::count()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_.size();
}

std::vector<std::string> console_output_capture_t::texts_since(size_t from, console_session_t *session)
{
    // The marker makes the session finish its earlier lines first, so output still on its way is
    // included.
    return _texts(_lines_between(console_session_id_get(session), from, _mark(session)));
}

std::vector<std::string> console_output_capture_t::fresh_texts(console_session_t *session)
{
    size_t to = _mark(session);
    std::vector<std::string> out = _texts(_lines_between(console_session_id_get(session), fresh_from_, to));
    // The next call starts behind this marker: found at 7, it continues from 8. All sessions share
    // this one position.
    fresh_from_ = to + 1;
    return out;
}

std::vector<console_output_line_t> console_output_capture_t::_lines_between(uint32_t id, size_t from, size_t to)
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<console_output_line_t> out;
    for (size_t i = from; i < to && i < lines_.size(); i++)
        if (lines_[i].id == id && !_is_marker(lines_[i].text)) out.push_back(lines_[i]);
    return out;
}

std::vector<console_output_line_t> console_output_capture_t::lines_of(uint32_t id)
{
    // No marker is executed here, so this returns only what has already arrived. The upper limit
    // is cut to the list's size.
    return _lines_between(id, 0, SIZE_MAX);
}

std::vector<std::string> console_output_capture_t::texts_of(uint32_t id)
{
    return _texts(lines_of(id));
}

std::vector<console_output_line_t> console_output_capture_t::all()
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<console_output_line_t> out;
    for (const console_output_line_t &l : lines_)
        if (!_is_marker(l.text)) out.push_back(l);
    return out;
}

bool console_output_capture_t::wait_text(uint32_t id, const std::string &text, size_t from)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition is tested before the first sleep, so a line already in the list returns at
    // once. A larger from keeps older, equal lines from matching.
    return cv_.wait_for(lock, WAIT_LIMIT, [&] {
        for (size_t i = from; i < lines_.size(); i++)
            if (lines_[i].id == id && lines_[i].text == text) return true;
        return false;
    });
}

console_output_line_t console_output_capture_t::wait_suffix(uint32_t id, const std::string &suffix)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // Returned when nothing matches in time; its id 0 then fails the check below for any session
    // with another id.
    console_output_line_t found = {0, -1, ""};
    cv_.wait_for(lock, WAIT_LIMIT, [&] {
        for (const console_output_line_t &l : lines_) {
            // The length test comes first because the unsigned subtraction would wrap for a line
            // shorter than the suffix. For "saved ok" and "ok" the comparison starts at 8 - 2 = 6.
            if (l.id == id && l.text.size() >= suffix.size() &&
                l.text.compare(l.text.size() - suffix.size(), suffix.size(), suffix) == 0) {
                found = l;
                return true;
            }
        }
        return false;
    });
    EXPECT_EQ(found.id, id) << "no line ending in: " << suffix;
    return found;
}

bool command_reply_log_t::wait_done(int count)
{
    std::unique_lock<std::mutex> lock(mutex);
    // Counts all commands finished since the log was created, not since this call.
    return cv.wait_for(lock, WAIT_LIMIT, [&] { return done >= count; });
}

static command_reply_log_t *_reply_log_of(const command_context_t *context)
{
    command_reply_log_t *log;
    // caller_data holds the bytes of the pointer itself, put there by command_reply_context(). The
    // log must therefore live until the last callback has run.
    memcpy(&log, context->caller_data, sizeof log);
    return log;
}

static void _on_reply(const command_context_t *context, command_status_t status, const char *text)
{
    command_reply_log_t *log = _reply_log_of(context);
    std::lock_guard<std::mutex> lock(log->mutex);
    // Wakes nobody: wait_done() watches only the done count.
    log->replies.push_back({status, text});
}

static void _on_done(const command_context_t *context)
{
    command_reply_log_t *log = _reply_log_of(context);
    std::lock_guard<std::mutex> lock(log->mutex);
    log->done++;
    log->cv.notify_all();
}

command_context_t command_reply_context(command_reply_log_t *log, const char *source, const char *player,
                                        console_session_t *session)
{
    command_context_t context;
    // Zeroing also ends the player name, as strncpy below fills at most all but the last byte and
    // adds no zero to a name that long.
    memset(&context, 0, sizeof context);
    context.reply = _on_reply;
    context.done = _on_done;
    memcpy(context.caller_data, &log, sizeof log);
    // Only the pointer is stored, so the source text must outlive the context.
    context.source = source;
    strncpy(context.player, player, sizeof context.player - 1);
    context.session = session;
    return context;
}

log_file_t::log_file_t()
{
    EXPECT_NE(logger_init(dir.path().c_str(), LOG_DEBUG, false, "test"), nullptr);
}

std::string log_file_t::text() const
{
    std::string all;
    for (const auto &entry : std::filesystem::directory_iterator(dir.path()))
        all += test_read_file(entry.path().string());
    return all;
}

cwd_guard_t::cwd_guard_t(const std::string &path)
{
    char buffer[4096];
    // If the current folder can't be read, "." makes the destructor stay where it is.
    saved = getcwd(buffer, sizeof buffer) ? buffer : ".";
    // The working folder belongs to the whole process, so nested guards must end in reverse order.
    EXPECT_EQ(chdir(path.c_str()), 0);
}

cwd_guard_t::~cwd_guard_t()
{
    (void)chdir(saved.c_str());
}
