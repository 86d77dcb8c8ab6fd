// Record log: the file format, reopening, damage recovery, the cap, bloat
// compaction, failed writes, parallel saves and a save loop killed mid-write.
#include "engine/reclog.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/files.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "tests/support/log_capture.h"
#include "tests/support/reclog_support.h"
#include "tests/support/test_support.h"

namespace {

// A missing file counts as 0 bytes, so a check that the size is false passes for a file that is
// absent or empty.
uint64_t file_size(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (uint64_t)st.st_size : 0;
}

// Replaces the whole file. The stream is local, so it is flushed and closed before the caller
// reopens the path.
void write_file(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Reads four bytes little-endian whatever the host's order: 88 77 66 55 gives 0x55667788. Each
// char passes through uint8_t first, since a negative char would spread its sign bit over the
// upper bytes. at + 3 must lie inside s.
uint32_t le32(const std::string &s, size_t at)
{
    return (uint32_t)(uint8_t)s[at] | (uint32_t)(uint8_t)s[at + 1] << 8 | (uint32_t)(uint8_t)s[at + 2] << 16 |
           (uint32_t)(uint8_t)s[at + 3] << 24;
}

// Pins the layout byte by byte. After the 32-byte file header each record has its own 32-byte
// header: magic at 0, the key at 4, 8 and 12, the 64-bit stamp at 16, the value at 24 and the
// payload length at 28. The payload follows at once. Later tests patch files at these offsets, so
// a change of layout must be carried into them too.
TEST(RecordLog, FileLayoutIsHeaderThenRecords)
{
    temp_dir_t dir;
    std::string path = dir.file("chunks.mlr");
    reclog_options_t o = options_with();
    reclog_t *log = reclog_create(path.c_str(), &o);
    ASSERT_NE(log, nullptr);
    const uint8_t payload[] = {9, 8, 7};
    ASSERT_TRUE(reclog_save(log, {1, 2, 3}, payload, 3, 0x1122334455667788ull, 4096));
    reclog_destroy(log);

    std::string f = test_read_file(path);
    // 67 bytes in all: no padding after the payload and no trailer.
    ASSERT_EQ(f.size(), 32u + 32u + 3u);
    // The length is passed because the literal contains zero bytes, where a plain C string would
    // end. Byte 6 holds the tag length, 8 for "chunk-v3".
    std::string header("MLRL\x01\x00\x08\x00", 8);
    EXPECT_EQ(f.substr(0, 8), header);
    EXPECT_EQ(f.substr(8, 8), "chunk-v3");
    // The tag field spans bytes 8 to 31, so an 8-character tag leaves 16 zero bytes.
    EXPECT_EQ(f.substr(16, 16), std::string(16, '\0'));
    EXPECT_EQ(f.substr(32, 4), "MLRR");
    EXPECT_EQ(le32(f, 36), 1u);
    EXPECT_EQ(le32(f, 40), 2u);
    EXPECT_EQ(le32(f, 44), 3u);
    // The stamp is stored low half first: 0x55667788 at file offset 48, then 0x11223344 at 52.
    EXPECT_EQ(le32(f, 48), 0x55667788u);
    EXPECT_EQ(le32(f, 52), 0x11223344u);
    EXPECT_EQ(le32(f, 56), 4096u);
    EXPECT_EQ(le32(f, 60), 3u);
    EXPECT_EQ(f.substr(64), std::string("\x09\x08\x07", 3));
}

TEST(RecordLog, SavingAKeyTwiceKeepsTheSecondPayload)
{
    temp_dir_t dir;
    std::string path = dir.file("chunks.mlr");
    reclog_options_t o = options_with();
    reclog_t *log = reclog_create(path.c_str(), &o);
    ASSERT_NE(log, nullptr);
    std::vector<uint8_t> first = payload_of({1, 2, 3}, 500, 1), second = payload_of({1, 2, 3}, 300, 2);
    ASSERT_TRUE(save(log, {1, 2, 3}, first, 11));
    ASSERT_TRUE(save(log, {1, 2, 3}, second, 22));
    // live_bytes counts the header and payload of the key's current record only, so 332 replaces
    // the 532 of the first save.
    EXPECT_EQ(stats_of(log).live_bytes, 32u + 300u);
    reclog_destroy(log);

    log = reclog_create(path.c_str(), &o);
    ASSERT_NE(log, nullptr);
    reclog_stats_t s = stats_of(log);
    // The open reads the records in file order, so the later record of a key must replace the
    // earlier one, just as it did while saving.
    EXPECT_EQ(s.live_count, 1u);
    EXPECT_EQ(s.live_bytes, 32u + 300u);
    uint32_t value = 0;
    EXPECT_EQ(load(log, {1, 2, 3}, &value), second);
    EXPECT_EQ(value, 22u);
    uint64_t stamp = 0;
    EXPECT_TRUE(reclog_entry_get(log, {1, 2, 3}, &stamp, &value));
    EXPECT_EQ(stamp, reclog_hash(second.data(), second.size()));
    // Both output pointers of reclog_entry_get may be null when only presence matters.
    EXPECT_FALSE(reclog_entry_get(log, {1, 2, 4}, nullptr, nullptr));
    EXPECT_EQ(reclog_load_alloc(log, {3, 2, 1}, nullptr, nullptr), nullptr);
    reclog_destroy(log);
}

// Each record takes 32 + 1000 bytes, so the full file has 5192 and the cut leaves 4792. The last
// header, at 4160, is whole, but its payload would end at 5192, past the end. The open must drop
// that record alone and shrink the file to 4160.
TEST(RecordLog, TruncatedPayloadIsCutAndEarlierRecordsKept)
{
    temp_dir_t dir;
    std::string path = dir.file("chunks.mlr");
    reclog_options_t o = options_with();
    reclog_t *log = reclog_create(path.c_str(), &o);
    for (uint32_t i = 0; i < 5; i++)
        ASSERT_TRUE(save(log, {i, 0, 0}, payload_of({i, 0, 0}, 1000)));
    reclog_destroy(log);
    uint64_t full = file_size(path);
    ASSERT_EQ(truncate(path.c_str(), (off_t)(full - 400)), 0);

    stderr_capture_t cap(dir.file("log.txt"));
    log = reclog_create(path.c_str(), &o);
    ASSERT_NE(log, nullptr);
    std::string bad_at = std::to_string(32 + 4 * 1032);
    EXPECT_TRUE(cap.has("'" + path + "' is corrupt past " + bad_at + " bytes; compacting")) << cap.text();
    for (uint32_t i = 0; i < 4; i++)
        EXPECT_EQ(load(log, {i, 0, 0}), payload_of({i, 0, 0}, 1000)) << i;
    EXPECT_FALSE(reclog_entry_get(log, {4, 0, 0}, nullptr, nullptr));
    EXPECT_EQ(file_size(path), 32u + 4 * 1032u);
    // The repair writes a .tmp file beside the log, and none may remain once it is done.
    EXPECT_FALSE(file_size(path + ".tmp"));
    reclog_destroy(log);
}

// A damaged span between good records. The open scan steps over it only when
// the span is accounted for (the record's own length leads to the next header,
// or the span is a hole a save never filled); otherwise it cuts the file there.
TEST(RecordLog, DamagedMiddleKeepsLaterRecordsOnlyWhenTheSpanIsAccountedFor)
{
    // One way to damage the record that starts at record_at; keeps_later tells whether the records
    // behind it must survive the next open.
    struct damage_t {
        const char *name;
        void (*apply)(std::string &file, size_t record_at);
        bool keeps_later;
    };
    // A cleared magic leaves the length in place, so 32 + 2000 bytes still lead to the next
    // header. Three length bytes of 0x7f claim 8355711 bytes in a file of 7208, and a zero or
    // garbage length leads nowhere, so those cases cut. Clearing 13 bytes wipes the magic and part
    // of the key but spares the length at offset 28.
    const damage_t damages[] = {
        {"magic zeroed", [](std::string &f, size_t at) { memset(&f[at], 0, 4); }, true},
        {"length zero", [](std::string &f, size_t at) { memset(&f[at + 28], 0, 4); }, false},
        {"length past the file", [](std::string &f, size_t at) { memset(&f[at + 28], 0x7f, 3); }, false},
        {"whole record a hole", [](std::string &f, size_t at) { memset(&f[at], 0, 32 + 2000); }, true},
        {"garbage header", [](std::string &f, size_t at) { memset(&f[at], 0xA5, 32); }, false},
        {"payload written, header torn", [](std::string &f, size_t at) { memset(&f[at], 0, 13); }, true},
    };
    for (const damage_t &d : damages) {
        SCOPED_TRACE(d.name);
        temp_dir_t dir;
        std::string path = dir.file("climate.mlr");
        reclog_options_t o = options_with();
        reclog_t *log = reclog_create(path.c_str(), &o);
        ASSERT_NE(log, nullptr);
        // Odd sizes, so that later headers sit at unaligned offsets.
        const uint32_t sizes[] = {777, 2000, 1234, 5, 3000};
        for (uint32_t i = 0; i < 5; i++)
            ASSERT_TRUE(save(log, {i, 1, 2}, payload_of({i, 1, 2}, sizes[i])));
        reclog_destroy(log);

        std::string f = test_read_file(path);
        // Record 1 begins at 841, after the file header and record 0.
        size_t damaged_at = 32 + 32 + 777;
        d.apply(f, damaged_at);
        write_file(path, f);

        stderr_capture_t cap(dir.file("log.txt"));
        log = reclog_create(path.c_str(), &o);
        ASSERT_NE(log, nullptr);
        EXPECT_TRUE(cap.has("is corrupt past " + std::to_string(damaged_at) + " bytes; compacting")) << cap.text();
        for (uint32_t i = 0; i < 5; i++) {
            // Record 1 is the damaged one and is lost in each case, while record 0 lies before the
            // damage and stays.
            if (i == 1 || (i > 1 && !d.keeps_later)) {
                EXPECT_FALSE(reclog_entry_get(log, {i, 1, 2}, nullptr, nullptr)) << i;
            } else {
                EXPECT_EQ(load(log, {i, 1, 2}), payload_of({i, 1, 2}, sizes[i])) << i;
            }
        }
        // The repair also removes the damaged bytes: 5176 bytes remain when the later records are
        // kept, 841 when the file is cut.
        uint64_t kept = 32 + (32 + 777) + (d.keeps_later ? (32 + 1234) + (32 + 5) + (32 + 3000) : 0);
        EXPECT_EQ(file_size(path), kept);
        reclog_destroy(log);

        // The rewritten file is clean.
        stderr_capture_t cap2(dir.file("log2.txt"));
        // A second open must find nothing left to repair; otherwise each start would report and
        // rewrite the log again.
        log = reclog_create(path.c_str(), &o);
        ASSERT_NE(log, nullptr);
        EXPECT_FALSE(cap2.has("corrupt")) << cap2.text();
        EXPECT_EQ(stats_of(log).live_count, d.keeps_later ? 4u : 1u);
        reclog_destroy(log);
    }
}

// Saves run side by side, so a kill can leave several reserved records in a
// row, each never written, cut at a page boundary of its bytes after the magic,
// whole but for the magic, or finished. Every finished record around and
// between them must reopen, whatever the others left, in the middle of the
// file and at its end.
TEST(RecordLog, SavesCutShortSideBySideKeepEveryFinishedRecord)
{
    // States a killed save can leave. A save writes its magic last, so the first three kinds all
    // lack it: NEVER_RAN is all zeros, CUT has a prefix of the later bytes, and ALL_BUT_MAGIC has
    // everything else.
    enum kind_t { NEVER_RAN, CUT, ALL_BUT_MAGIC, FINISHED };
    struct state_t {
        kind_t kind;
        size_t written; // CUT: bytes [4, written) of the record were written
    };
    // Eight states for each of three records give 512 combinations, tried in both positions. The
    // cuts at 5, 13 and 30 fall inside the header, 33 leaves the header and one payload byte. At
    // 30 only the low two length bytes are written, which for these sizes is already the full
    // length: 3000 is 0x0BB8.
    const std::vector<state_t> states = {
        {NEVER_RAN, 0}, {CUT, 5}, {CUT, 13}, {CUT, 30}, {CUT, 33}, {CUT, 200}, {ALL_BUT_MAGIC, 0}, {FINISHED, 0},
    };
    // Odd sizes put headers at unaligned offsets; records 2, 3 and 4 were in flight.
    const uint32_t sizes[] = {777, 2000, 1234, 3000, 900, 5, 300};
    const uint32_t count = 7, first_flying = 2, flying = 3;
    temp_dir_t dir;
    std::string path = dir.file("chunks.mlr");
    reclog_options_t o = options_with();
    auto key = [](uint32_t i) { return reclog_key_t{i, 1, 2}; };

    for (bool at_end : {false, true}) {
        // At the end, five records are saved so that the three in flight are the last ones;
        // otherwise records 5 and 6 follow them.
        uint32_t saved = at_end ? first_flying + flying : count;
        // Each pass starts from an empty log, so that the offsets are counted from 32 again.
        file_dir_remove(path.c_str());
        reclog_t *log = reclog_create(path.c_str(), &o);
        ASSERT_NE(log, nullptr);
        std::vector<uint64_t> offsets;
        for (uint32_t i = 0; i < saved; i++) {
            // Taken before the save, end_offset is where the new record will start: 32, 841, 2873
            // and so on.
            offsets.push_back(stats_of(log).end_offset);
            ASSERT_TRUE(save(log, key(i), payload_of(key(i), sizes[i])));
        }
        reclog_destroy(log);
        const std::string clean = test_read_file(path);

        for (const state_t &s0 : states)
            for (const state_t &s1 : states)
                for (const state_t &s2 : states) {
                    const state_t st[] = {s0, s1, s2};
                    std::string f = clean;
                    size_t written_end = offsets[first_flying];
                    for (uint32_t j = 0; j < flying; j++) {
                        size_t at = offsets[first_flying + j], length = 32 + sizes[first_flying + j];
                        // from is the first byte of the record to clear. It starts at the full
                        // length, so ALL_BUT_MAGIC and FINISHED lose nothing at the back.
                        size_t from = length;
                        if (st[j].kind == NEVER_RAN)
                            from = 0;
                        else if (st[j].kind == CUT)
                            from = st[j].written;
                        // The magic goes separately, because a cut keeps the bytes before from and
                        // would otherwise keep the magic too.
                        if (st[j].kind != FINISHED)
                            memset(&f[at], 0, 4);
                        memset(&f[at + from], 0, length - from);
                        // A save that never ran writes nothing and does not extend the file, so
                        // written_end follows the last record that did write. It starts at the
                        // first record in flight, for the case where none did.
                        if (st[j].kind != NEVER_RAN)
                            written_end = at + from;
                    }
                    // Cuts the file where the last write ended. With the middle save cut at 13 and
                    // its neighbours never run, that is 4139 + 13 = 4152.
                    if (at_end)
                        f.resize(written_end);
                    std::string name = std::string(at_end ? "at the end:" : "in the middle:");
                    for (const state_t &s : st)
                        name += " " + std::to_string(s.kind) + "/" + std::to_string(s.written);
                    SCOPED_TRACE(name);
                    write_file(path, f);
                    stderr_capture_t cap(dir.file("log.txt"));
                    log = reclog_create(path.c_str(), &o);
                    ASSERT_NE(log, nullptr);
                    uint32_t expected = 0;
                    for (uint32_t i = 0; i < saved; i++) {
                        // Records outside the flying range were complete before the kill, so they
                        // must load whatever state their neighbours are in.
                        bool finished = i < first_flying || i >= first_flying + flying ||
                                        st[i - first_flying].kind == FINISHED;
                        if (finished) {
                            ASSERT_EQ(load(log, key(i)), payload_of(key(i), sizes[i])) << i;
                            expected++;
                        } else {
                            ASSERT_FALSE(reclog_entry_get(log, key(i), nullptr, nullptr)) << i;
                        }
                    }
                    // The exact count also catches a key invented from leftover bytes, which the
                    // lookups of known keys would not show.
                    ASSERT_EQ(stats_of(log).live_count, expected);
                    reclog_destroy(log);
                }
    }
}

// The bytes of one record as a save lays them out.
std::string record_bytes(reclog_key_t k, const std::string &payload)
{
    std::string r(32, '\0');
    memcpy(&r[0], "MLRR", 4);
    // Copies the host's byte order, which matches the format on a little-endian machine. Stamp and
    // value, bytes 16 to 27, stay zero.
    memcpy(&r[4], &k.a, 4);
    memcpy(&r[8], &k.b, 4);
    memcpy(&r[12], &k.c, 4);
    uint32_t length = (uint32_t)payload.size();
    memcpy(&r[28], &length, 4);
    return r + payload;
}

std::vector<uint8_t> bytes_of(const std::string &s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Payloads are not the log's to control (players name things), so a payload
// may carry bytes shaped like records: a key the log holds, keys it never held,
// whole chains of them. Whatever part of a record is damaged, the open must
// never take such bytes for records: every key loads a payload it was saved
// with, or nothing.
TEST(RecordLog, RecordShapedPayloadsNeverBecomeRecords)
{
    // stranger is never saved, so its mere appearance proves that payload bytes were read as a
    // record. real and other could also show up as a wrong payload under a plausible key.
    const reclog_key_t real{1, 0, 0}, other{2, 0, 0}, stranger{77, 77, 77};
    const std::string real_payload = "the real record of (1,0,0)";
    // The text of a fake differs from every payload saved here, so loading it can never pass for a
    // correct result.
    auto fake = [](reclog_key_t k) { return record_bytes(k, "phantom " + std::to_string(k.a)); };
    struct payload_case_t {
        const char *name;
        std::string bytes;
    };
    // The fakes sit where a scan could stumble on them: at the start of the payload, behind text
    // or zeros, at an odd offset, or ending exactly at the next real record, where a false chain
    // would join the true one without a gap.
    const payload_case_t payloads[] = {
        {"one whole fake record", fake(real)},
        {"a fake chain that ends where the payload ends",
         "player text " + fake(real) + fake(stranger) + fake(other)},
        {"a fake after zeros, then more text",
         std::string(40, '\0') + fake(real) + "more text from a player, long enough to hold a header"},
        {"a fake at an odd place that ends where the payload ends", std::string(13, 'x') + fake(stranger) + fake(real)},
    };

    // What must be left behind the damage: CUT drops the records after it, KEEPS_LATER keeps them,
    // and TAIL is damage that ends the file, so nothing follows it.
    enum keep_t { CUT, KEEPS_LATER, TAIL };
    const size_t WHOLE = SIZE_MAX;
    struct damage_t {
        const char *name;
        size_t first, last; // offsets inside the record the damage is tried at; WHOLE: to its last byte
        // j is the offset inside the record being tried; kinds with a single form ignore it.
        void (*apply)(std::string &f, size_t at, size_t length, size_t j);
        keep_t keep;
    };
    // The keep value follows from whether the damaged span can still be measured. A changed magic
    // leaves the length, and an all-zero record is a plain hole, so both lead on to the next
    // header. A wiped or garbage header in front of real payload bytes gives neither, so
    // everything from there on is dropped.
    const damage_t damages[] = {
        // A save cut short: its bytes after the magic go first, the magic last.
        {"save torn at every byte, records after it", 4, WHOLE,
         [](std::string &f, size_t at, size_t length, size_t j) {
             // At j = 4 the whole record is zero; at j = length - 1 only its last payload byte is
             // missing. The magic is cleared for each j, since an unfinished save has not written
             // it yet.
             memset(&f[at], 0, 4);
             memset(&f[at + j], 0, length - j);
         },
         KEEPS_LATER},
        {"save torn at every byte, end of the file", 4, WHOLE,
         [](std::string &f, size_t at, size_t, size_t j) {
             // The same torn save, but as the last one in the file: its missing bytes were never
             // added, so the file ends at j and no zeros follow.
             memset(&f[at], 0, 4);
             f.resize(at + j);
         },
         TAIL},
        {"file cut at every byte of the record", 0, WHOLE,
         [](std::string &f, size_t at, size_t, size_t j) { f.resize(at + j); }, TAIL},
        {"a save that never ran", 0, 0,
         [](std::string &f, size_t at, size_t length, size_t) { memset(&f[at], 0, length); }, KEEPS_LATER},
        {"magic byte changed", 0, 3, [](std::string &f, size_t at, size_t, size_t j) { f[at + j] ^= 0x5A; },
         KEEPS_LATER},
        {"length zero", 0, 0, [](std::string &f, size_t at, size_t, size_t) { memset(&f[at + 28], 0, 4); }, CUT},
        {"length above the largest payload", 0, 0,
         [](std::string &f, size_t at, size_t, size_t) { memset(&f[at + 28], 0xff, 4); }, CUT},
        {"length past the end of the file", 0, 0,
         [](std::string &f, size_t at, size_t, size_t) { f[at + 30] = 0x20; }, CUT},
        {"bad magic and length past the end of the file", 0, 0,
         [](std::string &f, size_t at, size_t, size_t) {
             // With the magic gone as well, the length is the only clue to the record's size, and
             // 0x20 in its third byte adds 2 MiB, far past the end of this small file.
             f[at] = 'X';
             f[at + 30] = 0x20;
         },
         CUT},
        // Not paired with a payload of zeros and a fake chain up to its end: those
        // bytes are exactly a save that never ran and finished saves after it.
        {"header wiped", 0, 0, [](std::string &f, size_t at, size_t, size_t) { memset(&f[at], 0, 32); }, CUT},
        {"garbage header", 0, 0, [](std::string &f, size_t at, size_t, size_t) { memset(&f[at], 0xA5, 32); },
         CUT},
    };

    temp_dir_t dir;
    std::string path = dir.file("chunks.mlr");
    reclog_options_t o = options_with();
    for (const payload_case_t &pc : payloads) {
        SCOPED_TRACE(pc.name);
        // (5,0,0) is saved twice; its newer record carries the record-shaped bytes.
        const std::vector<uint8_t> older = payload_of({5, 0, 0}, 90), carrier = bytes_of(pc.bytes);
        file_dir_remove(path.c_str());
        reclog_t *log = reclog_create(path.c_str(), &o);
        ASSERT_NE(log, nullptr);
        ASSERT_TRUE(save(log, real, bytes_of(real_payload)));
        ASSERT_TRUE(save(log, {5, 0, 0}, older));
        ASSERT_TRUE(save(log, {3, 0, 0}, payload_of({3, 0, 0}, 61)));
        // The carrier starts at 305: the file header, then records of 58, 122 and 93 bytes.
        // Everything before this offset must survive each kind of damage.
        uint64_t at = stats_of(log).end_offset;
        ASSERT_TRUE(save(log, {5, 0, 0}, carrier));
        ASSERT_TRUE(save(log, {6, 0, 0}, payload_of({6, 0, 0}, 47)));
        ASSERT_TRUE(save(log, {7, 0, 0}, payload_of({7, 0, 0}, 300)));
        reclog_destroy(log);
        const std::string clean = test_read_file(path);
        const size_t length = 32 + carrier.size();

        for (const damage_t &d : damages) {
            SCOPED_TRACE(d.name);
            // Carriers differ in size, so WHOLE is resolved here to the last byte of the current
            // one. The range includes both ends.
            size_t last = d.last == WHOLE ? length - 1 : d.last;
            for (size_t j = d.first; j <= last; j++) {
                SCOPED_TRACE("at byte " + std::to_string(j));
                std::string f = clean;
                d.apply(f, (size_t)at, length, j);
                write_file(path, f);
                stderr_capture_t cap(dir.file("log.txt"));
                log = reclog_create(path.c_str(), &o);
                ASSERT_NE(log, nullptr);

                // Only keys that were saved, each with a payload it was saved with.
                std::vector<reclog_key_t> keys;
                // The walk only collects keys; the loads come after it has returned, so the log is
                // not called from inside its own walk.
                reclog_index_walk(
                    log,
                    [](const reclog_entry_view_t *e, void *user) {
                        ((std::vector<reclog_key_t> *)user)->push_back(e->key);
                        return true;
                    },
                    &keys);
                for (reclog_key_t k : keys) {
                    std::vector<uint8_t> got = load(log, k);
                    // Key 5 may load either of its two payloads at this point, the others just
                    // one. Any other key, such as 77, matches no branch and fails.
                    bool saved = (k.a == 1 && got == bytes_of(real_payload)) ||
                                 (k.a == 5 && (got == older || got == carrier)) ||
                                 (k.a == 3 && got == payload_of(k, 61)) || (k.a == 6 && got == payload_of(k, 47)) ||
                                 (k.a == 7 && got == payload_of(k, 300));
                    ASSERT_TRUE(saved && k.b == 0 && k.c == 0)
                        << "(" << k.a << "," << k.b << "," << k.c << ") loads "
                        << std::string(got.begin(), got.end());
                }
                // Nothing before the damage is lost; after it, only what the keep rule allows.
                ASSERT_EQ(load(log, real), bytes_of(real_payload));
                ASSERT_EQ(load(log, {3, 0, 0}), payload_of({3, 0, 0}, 61));
                // The newer record of (5,0,0) is the damaged one, so the key must fall back to its
                // older payload and not vanish.
                ASSERT_EQ(load(log, {5, 0, 0}), older);
                bool later = d.keep == KEEPS_LATER;
                ASSERT_EQ(reclog_entry_get(log, {6, 0, 0}, nullptr, nullptr), later);
                ASSERT_EQ(reclog_entry_get(log, {7, 0, 0}, nullptr, nullptr), later);
                // Five keys are 1, 3, 5, 6 and 7. Without the later records 1, 3 and 5 remain.
                ASSERT_EQ(keys.size(), later ? 5u : 3u);
                // A tail shorter than a 32-byte record header may be dropped without a message, so
                // the report is required only from 32 bytes on.
                if (d.keep != TAIL || j >= 32) {
                    ASSERT_TRUE(cap.has("is corrupt past " + std::to_string(at) + " bytes")) << cap.text();
                }
                reclog_destroy(log);

                // The repaired file holds exactly the same.
                log = reclog_create(path.c_str(), &o);
                // A second open reads the repaired file, so a fake that the repair had copied as a
                // record would show up here as an extra key.
                ASSERT_NE(log, nullptr);
                ASSERT_EQ(stats_of(log).live_count, keys.size());
                ASSERT_EQ(load(log, real), bytes_of(real_payload));
                ASSERT_EQ(load(log, {5, 0, 0}), older);
                reclog_destroy(log);
            }
        }
    }
}

// When the repair after a cut cannot run, the log goes on writing at the cut;
// the records it cut must not come back behind the new ones on the next open.
TEST(RecordLog, CutRecordsStayGoneWhenTheRepairIsAbandoned)
{
    temp_dir_t dir;
    std::string path = dir.file("chunks.mlr");
    reclog_options_t o = options_with();
    reclog_t *log = reclog_create(path.c_str(), &o);
    ASSERT_NE(log, nullptr);
    ASSERT_TRUE(save(log, {1, 0, 0}, payload_of({1, 0, 0}, 70)));
    // The cut will fall at 134: the file header plus one record of 102 bytes.
    uint64_t cut_at = stats_of(log).end_offset;
    ASSERT_TRUE(save(log, {5, 0, 0}, payload_of({5, 0, 0}, 100)));
    ASSERT_TRUE(save(log, {6, 0, 0}, payload_of({6, 0, 0}, 50, 1)));
    ASSERT_TRUE(save(log, {7, 0, 0}, payload_of({7, 0, 0}, 30)));
    reclog_destroy(log);
    std::string f = test_read_file(path);
    // A garbage header with real payload behind it cannot be stepped over, so the open cuts at 134
    // and drops all three later records.
    memset(&f[cut_at], 0xA5, 32);
    write_file(path, f);

    dir.write("chunks.mlr.tmp/keep", "x"); // the repair cannot write its file
    {
        stderr_capture_t cap(dir.file("log.txt"));
        log = reclog_create(path.c_str(), &o);
        ASSERT_NE(log, nullptr);
        EXPECT_TRUE(cap.has("Compaction of '" + path + "' failed; keeping the old log")) << cap.text();
    }
    // Without the repair the old bytes are still an issue: the record saved next takes 132 bytes
    // and ends at 266, exactly where the old (6,0,0) began. If that one were still readable there,
    // the next open would take it as newer and bring back (7,0,0) after it.
    EXPECT_EQ(stats_of(log).end_offset, cut_at);
    // Exactly as long as the damaged record, so the old (6,0,0) would line up next.
    ASSERT_TRUE(save(log, {6, 0, 0}, payload_of({6, 0, 0}, 100, 2)));
    reclog_destroy(log);
    // Clears the obstacle, so that the next open could write a repair file if it needed one.
    ASSERT_TRUE(file_dir_remove(dir.file("chunks.mlr.tmp").c_str()));

    log = reclog_create(path.c_str(), &o);
    ASSERT_NE(log, nullptr);
    // Seed 2 with 100 bytes is the new payload; the old record had seed 1 and 50 bytes.
    EXPECT_EQ(load(log, {6, 0, 0}), payload_of({6, 0, 0}, 100, 2));
    EXPECT_FALSE(reclog_entry_get(log, {7, 0, 0}, nullptr, nullptr));
    EXPECT_EQ(stats_of(log).live_count, 2u);
    reclog_destroy(log);
}

TEST(RecordLog, StrayTailBytesOpenSilentlyAndAreOverwritten)
{
    temp_dir_t dir;
    std::string path = dir.file("1.mll");
    reclog_options_t o = options_with();
    reclog_t *log = reclog_create(path.c_str(), &o);
    ASSERT_TRUE(save(log, {1, 1, 1}, payload_of({1, 1, 1}, 64)));
    reclog_destroy(log);
    uint64_t clean = file_size(path);
    // Ten bytes that begin like a record are too few for a 32-byte header, so they can only be the
    // start of a save that was cut off.
    std::string f = test_read_file(path) + std::string("MLRR\x01\x02\x03\x04\x05\x06", 10);
    write_file(path, f);

    stderr_capture_t cap(dir.file("log.txt"));
    log = reclog_create(path.c_str(), &o);
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(cap.text(), "");
    // Writing resumes at 128, before the stray bytes and not behind them.
    EXPECT_EQ(stats_of(log).end_offset, clean);
    ASSERT_TRUE(save(log, {2, 2, 2}, payload_of({2, 2, 2}, 100)));
    reclog_destroy(log);
    // The new record of 132 bytes covers the ten stray ones. Appending after them would give a
    // file ten bytes longer and a gap in the chain of records.
    EXPECT_EQ(file_size(path), clean + 132);

    log = reclog_create(path.c_str(), &o);
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(load(log, {1, 1, 1}), payload_of({1, 1, 1}, 64));
    EXPECT_EQ(load(log, {2, 2, 2}), payload_of({2, 2, 2}, 100));
    reclog_destroy(log);
}

TEST(RecordLog, CapKeepsTheNewestRecordsThatFit)
{
    const uint32_t size = 64 * 1024, count = 48; // 3 MiB live
    const uint64_t cap = 1 << 20;
    // A record takes 65568 bytes. 15 of them and the file header make 983552, within the cap of
    // 1048576; a sixteenth would exceed it.
    const uint32_t fit = (uint32_t)((cap - 32) / (32 + size)); // 15
    for (bool at_open : {true, false}) {
        SCOPED_TRACE(at_open ? "opening" : "compacting");
        temp_dir_t dir;
        std::string path = dir.file("chunks.mlr");
        // In the opening case the log is filled with a cap of 0, so that the real cap first meets
        // the oversized file in reclog_create.
        reclog_options_t o = options_with(at_open ? 0 : cap);
        reclog_t *log = reclog_create(path.c_str(), &o);
        ASSERT_NE(log, nullptr);
        for (uint32_t i = 0; i < count; i++)
            ASSERT_TRUE(save(log, {i, 0, 7}, payload_of({i, 0, 7}, size)));
        if (at_open) {
            reclog_destroy(log);
            o = options_with(cap);
            log = reclog_create(path.c_str(), &o);
            ASSERT_NE(log, nullptr);
        } else {
            ASSERT_TRUE(reclog_compact(log));
        }
        reclog_stats_t s = stats_of(log);
        EXPECT_EQ(s.live_count, fit);
        EXPECT_LE(s.live_bytes + 32, cap);
        // The 33 records dropped for the cap leave tombstones in the index, although the rewritten
        // file no longer holds them.
        EXPECT_EQ(s.tombstone_count, count - fit);
        for (uint32_t i = 0; i < count; i++) {
            // Age is decided by save order: 0 to 32 go, 33 to 47 stay.
            bool kept = i >= count - fit;
            EXPECT_EQ(reclog_entry_get(log, {i, 0, 7}, nullptr, nullptr), kept) << i;
        }
        EXPECT_EQ(load(log, {count - 1, 0, 7}), payload_of({count - 1, 0, 7}, size));
        EXPECT_EQ(file_size(path), 32u + fit * (32u + size));
        reclog_destroy(log);
    }
}

TEST(RecordLog, RemovedKeyReturnsOnReopenUnlessCompacted)
{
    for (bool compact : {false, true}) {
        SCOPED_TRACE(compact ? "compacted" : "not compacted");
        temp_dir_t dir;
        std::string path = dir.file("chunks.mlr");
        reclog_options_t o = options_with();
        reclog_t *log = reclog_create(path.c_str(), &o);
        for (uint32_t i = 0; i < 4; i++)
            ASSERT_TRUE(save(log, {i, 9, 9}, payload_of({i, 9, 9}, 200)));
        // Removal touches the index only. The record stays in the file, so a plain reopen finds it
        // again; a compaction copies live records only and makes the removal last.
        reclog_entry_remove(log, {2, 9, 9});
        reclog_entry_remove(log, {2, 9, 9}); // already gone: nothing changes
        EXPECT_FALSE(reclog_entry_get(log, {2, 9, 9}, nullptr, nullptr));
        // Three records of 232 bytes: the second removal of the same key must not be subtracted
        // again.
        EXPECT_EQ(stats_of(log).live_bytes, 3u * 232u);
        if (compact) {
            ASSERT_TRUE(reclog_compact(log));
        }
        reclog_destroy(log);

        log = reclog_create(path.c_str(), &o);
        ASSERT_NE(log, nullptr);
        EXPECT_EQ(reclog_entry_get(log, {2, 9, 9}, nullptr, nullptr), !compact);
        EXPECT_EQ(stats_of(log).live_count, compact ? 3u : 4u);
        reclog_destroy(log);
    }
}

TEST(RecordLog, SaveRefusesEmptyAndOversizedPayloads)
{
    temp_dir_t dir;
    std::string path = dir.file("chunks.mlr");
    reclog_options_t o = options_with();
    reclog_t *log = reclog_create(path.c_str(), &o);
    ASSERT_NE(log, nullptr);
    // One byte above the limit, so the same buffer serves the refused and the accepted size, and
    // the refusals come from the length argument and not from a short buffer.
    std::vector<uint8_t> big(RECLOG_PAYLOAD_MAX + 1, 1);
    EXPECT_FALSE(reclog_save(log, {1, 1, 1}, big.data(), 0, 0, 0));
    EXPECT_FALSE(reclog_save(log, {1, 1, 1}, big.data(), RECLOG_PAYLOAD_MAX + 1, 0, 0));
    EXPECT_FALSE(reclog_save(log, {1, 1, 1}, nullptr, 10, 0, 0));
    EXPECT_FALSE(reclog_save(nullptr, {1, 1, 1}, big.data(), 10, 0, 0));
    // A refused save must not reserve space either: the next record still goes to offset 32.
    EXPECT_EQ(stats_of(log).end_offset, 32u);
    EXPECT_EQ(file_size(path), 32u);
    // The largest payload is fine.
    EXPECT_TRUE(reclog_save(log, {1, 1, 1}, big.data(), RECLOG_PAYLOAD_MAX, 0, 0));
    reclog_destroy(log);
    EXPECT_EQ(file_size(path), 32u + 32u + RECLOG_PAYLOAD_MAX);
}

TEST(RecordLog, OtherTagIsRefusedOrReplacedWithReset)
{
    temp_dir_t dir;
    std::string path = dir.file("chunks.mlr");
    // Differs from the default tag in its last character only, which is enough to make the file
    // another format.
    reclog_options_t old_tag = options_with(0, 0, "chunk-v2");
    reclog_t *log = reclog_create(path.c_str(), &old_tag);
    ASSERT_TRUE(save(log, {1, 2, 3}, payload_of({1, 2, 3}, 50)));
    reclog_destroy(log);
    std::string before = test_read_file(path);

    {
        stderr_capture_t cap(dir.file("log1.txt"));
        reclog_options_t o = options_with();
        // Without reset a foreign file is left exactly as it was, and the caller gets null.
        EXPECT_EQ(reclog_create(path.c_str(), &o), nullptr);
        EXPECT_TRUE(cap.has("[E]") && cap.has("'" + path + "' has an unknown format; refusing to touch it"))
            << cap.text();
        EXPECT_EQ(test_read_file(path), before);
    }
    {
        stderr_capture_t cap(dir.file("log2.txt"));
        // With reset the old file is renamed to .bad and an empty log takes its place, so no data
        // is destroyed.
        reclog_options_t o = options_with(0, 1);
        log = reclog_create(path.c_str(), &o);
        ASSERT_NE(log, nullptr);
        EXPECT_TRUE(cap.has("'" + path + "' has an unknown format; moved to '" + path + ".bad', starting fresh"))
            << cap.text();
        EXPECT_EQ(stats_of(log).live_count, 0u);
        EXPECT_EQ(file_size(path), 32u);
        reclog_destroy(log);
        // The unreadable file is kept as it was, beside the new one.
        EXPECT_EQ(test_read_file(path + ".bad"), before);
    }
    {
        // With the aside name taken, a second unreadable file is left alone.
        std::string fresh = test_read_file(path);
        // The check works both ways: the new log cannot be opened with the old tag either.
        reclog_t *other = reclog_create(path.c_str(), &old_tag);
        EXPECT_EQ(other, nullptr);
        stderr_capture_t cap(dir.file("log3.txt"));
        reclog_options_t o = options_with(0, 1);
        write_file(path, "not a record log at all, but some bytes");
        // Reset would have to overwrite the first .bad file here, so it must refuse and leave both
        // files unchanged.
        EXPECT_EQ(reclog_create(path.c_str(), &o), nullptr);
        EXPECT_TRUE(cap.has("'" + path + ".bad' is taken; refusing to touch it")) << cap.text();
        EXPECT_EQ(test_read_file(path), "not a record log at all, but some bytes");
        EXPECT_EQ(test_read_file(path + ".bad"), before);
        write_file(path, fresh);
    }
    // A short non-empty file is another format too; an empty one is simply new.
    write_file(path, "MLRL");
    reclog_options_t o = options_with();
    EXPECT_EQ(reclog_create(path.c_str(), &o), nullptr);
    write_file(path, "");
    log = reclog_create(path.c_str(), &o);
    ASSERT_NE(log, nullptr);
    reclog_destroy(log);
    // An empty file has nothing to lose, so it is given a header and used as a new log.
    EXPECT_EQ(file_size(path), 32u);
}

TEST(RecordLog, CreateRefusesBadOptions)
{
    temp_dir_t dir;
    std::string path = dir.file("x.mlr");
    reclog_options_t o = options_with();
    EXPECT_EQ(reclog_create(nullptr, &o), nullptr);
    EXPECT_EQ(reclog_create(path.c_str(), nullptr), nullptr);
    // The header has room for 24 tag bytes, from 8 to 31. The tag pointer still refers to a
    // shorter string, so the length has to be refused before the tag is read.
    o.tag_length = 25;
    EXPECT_EQ(reclog_create(path.c_str(), &o), nullptr);
    o.tag = nullptr;
    o.tag_length = 3;
    EXPECT_EQ(reclog_create(path.c_str(), &o), nullptr);
    // A 24-byte tag and an empty tag are both fine.
    reclog_options_t full = options_with(0, 0, "abcdefghijklmnopqrstuvwx");
    reclog_t *log = reclog_create(path.c_str(), &full);
    ASSERT_NE(log, nullptr);
    reclog_destroy(log);
    // All fields zero: a null tag is accepted as long as its length is 0, while a null tag of
    // length 3 was refused above.
    reclog_options_t none{};
    log = reclog_create(dir.file("y.mlr").c_str(), &none);
    ASSERT_NE(log, nullptr);
    reclog_destroy(log);
}

// Writes a log of `count` records of `size` bytes straight to disk with the
// payloads left as holes, so large files cost no real writes.
void write_sparse_log(const std::string &path, uint32_t count, uint32_t size)
{
    int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // Built by hand, so it must match the header that reclog_create checks: the magic, the tag
    // length in byte 6 and the tag from byte 8.
    uint8_t header[32] = {'M', 'L', 'R', 'L', 1, 0, (uint8_t)strlen(test_tag), 0};
    memcpy(header + 8, test_tag, strlen(test_tag));
    ASSERT_EQ(pwrite(fd, header, 32, 0), 32);
    uint64_t off = 32;
    for (uint32_t i = 0; i < count; i++) {
        // Key (i,0,0) with zero stamp and value. Only these 32 bytes are written for each record;
        // the next pwrite lands size bytes further on and leaves the payload as a hole.
        uint8_t r[32] = {'M', 'L', 'R', 'R'};
        memcpy(r + 4, &i, 4);
        memcpy(r + 28, &size, 4);
        ASSERT_EQ(pwrite(fd, r, 32, (off_t)off), 32);
        off += 32 + (uint64_t)size;
    }
    // Nothing is written after the last header, so the file must be extended over the last
    // payload; otherwise that record would look cut short.
    ASSERT_EQ(ftruncate(fd, (off_t)off), 0);
    close(fd);
}

TEST(RecordLog, CompactIfBloatedNeedsTheFloorAndTheFactor)
{
    // Compaction needs both conditions: a file above the 256 MiB floor and more than about four
    // times its live bytes. Each of the first two cases misses exactly one.
    const uint32_t mib = 1 << 20, size = 10 * mib;
    struct case_t {
        const char *name;
        uint32_t records; // file size in units of ~10 MiB
        uint32_t live;
        bool compacts;
    };
    // 100 MiB is ten times its live data but under the floor; 300 MiB against 100 is only a factor
    // of 3; 300 MiB against 50 is a factor of 6 and is rewritten.
    const case_t cases[] = {
        {"100 MiB file, 10 MiB live: below the floor", 10, 1, false},
        {"300 MiB file, 100 MiB live: not bloated enough", 30, 10, false},
        {"300 MiB file, 50 MiB live", 30, 5, true},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir_t dir;
        std::string path = dir.file("chunks.mlr");
        write_sparse_log(path, c.records, size);
        reclog_options_t o = options_with();
        reclog_t *log = reclog_create(path.c_str(), &o);
        ASSERT_NE(log, nullptr);
        ASSERT_EQ(stats_of(log).live_count, c.records);
        // Removing from the index lowers the live bytes while the file keeps its size, which is
        // what makes it bloated.
        for (uint32_t i = c.live; i < c.records; i++)
            reclog_entry_remove(log, {i, 0, 0});
        uint64_t before = file_size(path);
        stderr_capture_t cap(dir.file("log.txt"));
        // True also when there was nothing to do, so the file size and the log line are what tell
        // the cases apart.
        EXPECT_TRUE(reclog_compact_if_bloated(log, 4, 256ull * mib));
        // For the last case 32 + 5 * 10485792 = 52428992 bytes; in the other cases the file must
        // keep its length.
        uint64_t expected = c.compacts ? 32 + (uint64_t)c.live * (32 + size) : before;
        EXPECT_EQ(file_size(path), expected);
        EXPECT_EQ(stats_of(log).end_offset, expected);
        EXPECT_EQ(cap.has("Compacted '" + path + "': " + std::to_string(before) + " -> " + std::to_string(expected) +
                          " bytes (" + std::to_string(c.live) + " records)"),
                  c.compacts)
            << cap.text();
        reclog_destroy(log);
    }
    EXPECT_FALSE(reclog_compact_if_bloated(nullptr, 4, 0));
}

TEST(RecordLog, AbandonedCompactionKeepsTheOldFile)
{
    temp_dir_t dir;
    std::string path = dir.file("chunks.mlr");
    reclog_options_t o = options_with();
    reclog_t *log = reclog_create(path.c_str(), &o);
    // Saving each key twice gives the compaction something to drop: a completed one would shrink
    // the file from 2024 to 1028 bytes, so an unchanged size proves that it was abandoned.
    for (uint32_t i = 0; i < 3; i++) {
        ASSERT_TRUE(save(log, {i, 0, 0}, payload_of({i, 0, 0}, 300, 1)));
        ASSERT_TRUE(save(log, {i, 0, 0}, payload_of({i, 0, 0}, 300, 2)));
    }
    // A directory in the way of the new file.
    dir.write("chunks.mlr.tmp/keep", "x");
    uint64_t before = file_size(path);
    stderr_capture_t cap(dir.file("log.txt"));
    // Returns true although the rewrite was given up; only the message and the untouched file show
    // it.
    EXPECT_TRUE(reclog_compact(log));
    EXPECT_TRUE(cap.has("Compaction of '" + path + "' failed; keeping the old log")) << cap.text();
    EXPECT_EQ(file_size(path), before);
    EXPECT_EQ(test_read_file(dir.file("chunks.mlr.tmp/keep")), "x");
    for (uint32_t i = 0; i < 3; i++)
        EXPECT_EQ(load(log, {i, 0, 0}), payload_of({i, 0, 0}, 300, 2));
    // Failing to compact must not make the log read-only, unlike a failed write.
    EXPECT_TRUE(save(log, {7, 0, 0}, payload_of({7, 0, 0}, 10)));
    reclog_destroy(log);
}

// A link planted at the log's path or at its compaction file is never written
// through: the open is refused by name, the compaction replaces the link.
TEST(RecordLog, SymbolicLinksAreNeverWrittenThrough)
{
    temp_dir_t dir;
    dir.write("victim", "precious");
    std::string linked = dir.file("linked.mlr");
    ASSERT_EQ(symlink(dir.file("victim").c_str(), linked.c_str()), 0);
    reclog_options_t o = options_with();
    {
        stderr_capture_t cap(dir.file("log.txt"));
        // Following the link would have reached the victim file, so the path itself has to be
        // checked and not just the file it leads to.
        EXPECT_EQ(reclog_create(linked.c_str(), &o), nullptr);
        EXPECT_TRUE(cap.has("Refusing to open '" + linked + "': it is a symbolic link")) << cap.text();
    }
    EXPECT_EQ(test_read_file(dir.file("victim")), "precious");

    std::string path = dir.file("chunks.mlr");
    reclog_t *log = reclog_create(path.c_str(), &o);
    ASSERT_NE(log, nullptr);
    for (uint32_t i = 0; i < 3; i++) {
        ASSERT_TRUE(save(log, {i, 0, 0}, payload_of({i, 0, 0}, 300, 1)));
        ASSERT_TRUE(save(log, {i, 0, 0}, payload_of({i, 0, 0}, 300, 2)));
    }
    // The link now sits where the compaction creates its new file. Opening it for writing would
    // truncate the victim.
    ASSERT_EQ(symlink(dir.file("victim").c_str(), (path + ".tmp").c_str()), 0);
    EXPECT_TRUE(reclog_compact(log));
    EXPECT_EQ(test_read_file(dir.file("victim")), "precious");
    // The new file takes over the log's path. Had the link been kept and renamed, the log's path
    // would now be a link to the victim.
    EXPECT_FALSE(file_link_check(path.c_str()));
    EXPECT_FALSE(file_exists((path + ".tmp").c_str()));
    for (uint32_t i = 0; i < 3; i++)
        EXPECT_EQ(load(log, {i, 0, 0}), payload_of({i, 0, 0}, 300, 2));
    reclog_destroy(log);
}

// A write refused by the system (here: over the file-size limit) makes the log
// read-only; loads keep working and a completed compaction clears the flag.
TEST(RecordLog, FailedWriteMakesTheLogReadOnlyUntilCompaction)
{
    temp_dir_t dir;
    std::string path = dir.file("chunks.mlr");
    reclog_options_t o = options_with();
    reclog_t *log = reclog_create(path.c_str(), &o);
    ASSERT_TRUE(save(log, {1, 0, 0}, payload_of({1, 0, 0}, 1000, 1)));
    ASSERT_TRUE(save(log, {1, 0, 0}, payload_of({1, 0, 0}, 1000, 2)));

    struct rlimit old_limit;
    getrlimit(RLIMIT_FSIZE, &old_limit);
    // Going over the limit raises SIGXFSZ, which ends the process by default; when it is ignored,
    // the write fails with an error that the log can handle.
    void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = old_limit;
    // Only the soft limit is lowered, so the old value can be put back later. The file has 2096
    // bytes now, and the 8032-byte record below would run past 4096.
    limit.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    stderr_capture_t cap(dir.file("log.txt"));
    EXPECT_FALSE(save(log, {2, 0, 0}, payload_of({2, 0, 0}, 8000)));
    EXPECT_TRUE(cap.has("Write to '" + path + "' failed; log is read-only for the session"));
    EXPECT_TRUE(stats_of(log).read_only);
    EXPECT_FALSE(reclog_entry_get(log, {2, 0, 0}, nullptr, nullptr));
    // This record of 42 bytes would fit under the limit, so it is refused by the read-only flag
    // and not by the system.
    EXPECT_FALSE(save(log, {3, 0, 0}, payload_of({3, 0, 0}, 10)));
    EXPECT_EQ(load(log, {1, 0, 0}), payload_of({1, 0, 0}, 1000, 2));

    // The live data fits under the limit, so the rewrite completes.
    EXPECT_TRUE(reclog_compact(log));
    // The limit and the signal handler belong to the whole process, so both are restored as soon
    // as the compaction is done, before the remaining checks. The rewrite needed only 32 + 1032
    // bytes.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old_limit), 0);
    signal(SIGXFSZ, old_handler);
    EXPECT_TRUE(cap.has("'" + path + "' is writable again after compaction")) << cap.text();
    EXPECT_FALSE(stats_of(log).read_only);
    EXPECT_TRUE(save(log, {3, 0, 0}, payload_of({3, 0, 0}, 10)));
    reclog_destroy(log);

    log = reclog_create(path.c_str(), &o);
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(load(log, {1, 0, 0}), payload_of({1, 0, 0}, 1000, 2));
    EXPECT_EQ(load(log, {3, 0, 0}), payload_of({3, 0, 0}, 10));
    reclog_destroy(log);
}

TEST(RecordLog, UnreadablePayloadDropsTheKey)
{
    temp_dir_t dir;
    std::string path = dir.file("chunks.mlr");
    reclog_options_t o = options_with();
    reclog_t *log = reclog_create(path.c_str(), &o);
    ASSERT_TRUE(save(log, {1, 0, 0}, payload_of({1, 0, 0}, 100)));
    ASSERT_TRUE(save(log, {2, 0, 0}, payload_of({2, 0, 0}, 100)));
    // Someone cut the file behind the log's back.
    ASSERT_EQ(truncate(path.c_str(), 32 + 132 + 50), 0);
    // The second record starts at 164, so its header and 18 payload bytes are left. The index
    // still lists the key, and the short read must both fail the load and remove the entry.
    EXPECT_EQ(reclog_load_alloc(log, {2, 0, 0}, nullptr, nullptr), nullptr);
    EXPECT_FALSE(reclog_entry_get(log, {2, 0, 0}, nullptr, nullptr));
    EXPECT_EQ(load(log, {1, 0, 0}), payload_of({1, 0, 0}, 100));
    // Only the first record counts now; the dropped one must leave the totals as well.
    EXPECT_EQ(stats_of(log).live_bytes, 132u);
    reclog_destroy(log);
}

TEST(RecordLog, WalkVisitsEveryLiveKeyAndStopsOnFalse)
{
    temp_dir_t dir;
    std::string path = dir.file("chunks.mlr");
    reclog_options_t o = options_with();
    reclog_t *log = reclog_create(path.c_str(), &o);
    // One-byte payloads make each record 33 bytes long, so the record of key a starts at 32 + 33 *
    // a. The walk checks that offset for each entry.
    const uint32_t n = 3000; // several index growths
    uint8_t byte = 1;
    for (uint32_t i = 0; i < n; i++)
        ASSERT_TRUE(reclog_save(log, {i, i * 3, (uint32_t)-1}, &byte, 1, i, i));
    for (uint32_t i = 0; i < n; i += 3)
        reclog_entry_remove(log, {i, i * 3, (uint32_t)-1});
    reclog_stats_t s = stats_of(log);
    EXPECT_EQ(s.live_count, n - n / 3);
    // Live entries and tombstones together fill at most three quarters of the index. Lookups end
    // at an empty slot, so the tombstones have to be counted too.
    EXPECT_LE((uint64_t)(s.live_count + s.tombstone_count) * 4, (uint64_t)s.index_capacity * 3);

    std::set<uint32_t> seen;
    // The walk takes a plain function pointer, so the callback cannot capture anything and its
    // state travels through the user pointer.
    struct walk_t {
        std::set<uint32_t> *seen;
        uint32_t calls, stop_after;
    } w{&seen, 0, UINT32_MAX};
    auto fn = [](const reclog_entry_view_t *e, void *user) {
        walk_t *w = (walk_t *)user;
        w->seen->insert(e->key.a);
        EXPECT_EQ(e->key.b, e->key.a * 3);
        EXPECT_EQ(e->offset, 32u + 33u * e->key.a);
        // Returning false ends the walk. With stop_after 5 the fifth call returns false, so
        // exactly five calls are counted.
        return ++w->calls < w->stop_after;
    };
    reclog_index_walk(log, fn, &w);
    EXPECT_EQ(seen.size(), n - n / 3);
    EXPECT_EQ(seen.count(3), 0u);
    EXPECT_EQ(seen.count(4), 1u);
    w.calls = 0;
    w.stop_after = 5;
    reclog_index_walk(log, fn, &w);
    EXPECT_EQ(w.calls, 5u);
    reclog_destroy(log);
}

// Random saves, removals, compactions and reopens against a plain map of what
// the index and the file must hold: keys come back, go and grow the index
// through tombstones and rebuilds, and keys that differ only in their high
// bits or in c stay apart.
TEST(RecordLog, IndexAgreesWithAModelThroughGrowthRemovalsAndReopens)
{
    std::vector<reclog_key_t> keys;
    // A 50 by 50 grid with a and b from -25 to 24, stored as unsigned, so that keys on both sides
    // of zero lie at opposite ends of the range.
    for (uint32_t i = 0; i < 2500; i++)
        keys.push_back({(uint32_t)((int32_t)(i % 50) - 25), (uint32_t)((int32_t)(i / 50) - 25), i % 3});
    // Keys that differ only in the top byte of a or above bit 20 of c, to catch a hash or a
    // comparison that ignores those bits. (0,0,0) is also in the grid; the repeat is harmless,
    // since the model is looked up by key.
    for (uint32_t i = 0; i < 40; i++) {
        keys.push_back({0xff000000u | i, 0, 0});
        keys.push_back({i, 0, 0});
        keys.push_back({0, 1, i << 20});
        keys.push_back({0, 0, (i << 20) | 1});
    }
    struct record_t {
        uint64_t stamp;
        uint32_t value;
    };
    auto id = [](reclog_key_t k) { return std::to_string(k.a) + "," + std::to_string(k.b) + "," + std::to_string(k.c); };
    // indexed is what lookups must return now, in_file what a reopen would find. Saves change
    // both, a removal changes only indexed.
    std::map<std::string, record_t> indexed, in_file;

    temp_dir_t dir;
    std::string path = dir.file("chunks.mlr");
    reclog_options_t o = options_with();
    reclog_t *log = reclog_create(path.c_str(), &o);
    ASSERT_NE(log, nullptr);
    // Compares the log with indexed in three ways: a lookup of each key in keys, the totals, and a
    // full walk. Absent keys are looked up too, so a removed key that is still found fails here.
    auto check = [&](const char *when, uint32_t op) {
        SCOPED_TRACE(std::string(when) + " after op " + std::to_string(op));
        for (reclog_key_t k : keys) {
            uint64_t stamp = 0;
            uint32_t value = 0;
            auto it = indexed.find(id(k));
            ASSERT_EQ(reclog_entry_get(log, k, &stamp, &value), it != indexed.end()) << id(k);
            if (it != indexed.end()) {
                ASSERT_EQ(stamp, it->second.stamp) << id(k);
                ASSERT_EQ(value, it->second.value) << id(k);
            }
        }
        reclog_stats_t st = stats_of(log);
        ASSERT_EQ(st.live_count, indexed.size());
        // Each payload here is one byte, so a live record counts 33.
        ASSERT_EQ(st.live_bytes, indexed.size() * 33u);
        ASSERT_LE((uint64_t)(st.live_count + st.tombstone_count) * 4, (uint64_t)st.index_capacity * 3);
        std::set<std::string> walked;
        reclog_index_walk(
            log,
            [](const reclog_entry_view_t *e, void *user) {
                auto *w = (std::set<std::string> *)user;
                w->insert(std::to_string(e->key.a) + "," + std::to_string(e->key.b) + "," + std::to_string(e->key.c));
                return true;
            },
            &walked);
        // Equal sizes, together with the membership test below, mean that the walk gives exactly
        // the expected keys, with none extra.
        ASSERT_EQ(walked.size(), indexed.size());
        for (const auto &kv : indexed)
            ASSERT_EQ(walked.count(kv.first), 1u) << kv.first;
    };

    // The seed is fixed, so each run makes the same operations and a failure can be repeated by
    // its op number.
    uint64_t x = 12345;
    auto next = [&x]() {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        // The low bits of such a generator repeat with short periods, so the high ones are used.
        return (uint32_t)(x >> 33);
    };
    const uint32_t ops = 30000;
    for (uint32_t op = 1; op <= ops; op++) {
        // Phases: mostly new keys, then mostly removals, then a mix.
        uint32_t r = next() % 100;
        // 10 percent removals up to op 10000 grow the index, 60 percent up to 20000 fill it with
        // tombstones, and 30 percent after that mixes both.
        uint32_t remove_share = op < ops / 3 ? 10 : op < ops * 2 / 3 ? 60 : 30;
        reclog_key_t k = keys[next() % keys.size()];
        if (r < remove_share) {
            reclog_entry_remove(log, k);
            indexed.erase(id(k));
        } else {
            uint8_t byte = (uint8_t)op;
            ASSERT_TRUE(reclog_save(log, k, &byte, 1, op, op * 7));
            indexed[id(k)] = in_file[id(k)] = {op, op * 7};
        }
        if (op % 5000 == 0) {
            check("saving", op);
            if (op % 10000 == 0) {
                ASSERT_TRUE(reclog_compact(log));
                // Compaction drops removed and outdated records from the file, so from here on a
                // reopen gives just what is indexed now.
                in_file = indexed;
                check("compacting", op);
            }
            reclog_destroy(log);
            log = reclog_create(path.c_str(), &o);
            ASSERT_NE(log, nullptr);
            // At op 5000, 15000 and 25000 there was no compaction, so keys removed since the last
            // one must be back with their last saved values.
            indexed = in_file; // removals without a compaction come back
            check("reopening", op);
        }
    }
    // Churn: fresh keys saved and dropped at once leave dead entries behind.
    for (uint32_t i = 0; i < 20000; i++) {
        // These keys lie outside the keys list, so a leftover shows up only in the totals and the
        // walk. 20000 dead entries would break the three-quarters bound unless the index is
        // rebuilt on the way.
        reclog_key_t k{100000 + i, 7, 7};
        uint8_t byte = 1;
        ASSERT_TRUE(reclog_save(log, k, &byte, 1, i, i));
        in_file[id(k)] = {i, i};
        reclog_entry_remove(log, k);
        // Real keys are saved in between, so that live entries have to survive those rebuilds.
        if (i % 3 == 0) {
            reclog_key_t old = keys[next() % keys.size()];
            ASSERT_TRUE(reclog_save(log, old, &byte, 1, i, 1));
            indexed[id(old)] = in_file[id(old)] = {i, 1};
        }
    }
    check("churning", ops);
    reclog_destroy(log);
}

// Saves go into the index in batches; whatever reads the index right after a
// save (lookups, loads, removals, counts, walks, compaction) sees it, and a key
// saved twice in one batch keeps its second record.
TEST(RecordLog, EveryReaderSeesEachSaveAtOnce)
{
    temp_dir_t dir;
    std::string path = dir.file("chunks.mlr");
    reclog_options_t o = options_with();
    reclog_t *log = reclog_create(path.c_str(), &o);
    ASSERT_NE(log, nullptr);
    // Expected content by key a alone; b and c are 9 throughout.
    std::map<uint32_t, std::vector<uint8_t>> model; // key a -> payload
    auto bytes_of = [&model]() {
        uint64_t n = 0;
        for (const auto &kv : model)
            n += 32 + kv.second.size();
        return n;
    };
    auto walked = [&log]() {
        uint32_t n = 0;
        reclog_index_walk(
            log,
            [](const reclog_entry_view_t *, void *user) {
                ++*(uint32_t *)user;
                return true;
            },
            &n);
        return n;
    };
    // READERS is not a reader but their number, used to cycle through them.
    enum reader_t { GET, LOAD, STATS, WALK, REMOVE, COMPACT, READERS };
    // Key choice by example: save 8 goes back to key 3, and save 31 repeats key 30 right after
    // save 30. For i = 2 the subtraction wraps to 4294967293, which is a key like any other.
    for (uint32_t i = 0; i < 400; i++) {
        SCOPED_TRACE("save " + std::to_string(i));
        // New keys, with re-saves of keys from a few saves back and runs of
        // the same key saved twice in a row.
        uint32_t a = i % 3 == 2 ? i - 5 : i % 10 == 1 ? i - 1 : i;
        std::vector<uint8_t> p = payload_of({a, 9, 9}, 1 + (i * 37) % 300, i);
        ASSERT_TRUE(save(log, {a, 9, 9}, p, i));
        model[a] = p;
        uint64_t stamp = 0;
        uint32_t value = 0;
        // Each reader takes three saves in a row, so the cycle is 18 saves long. The reader is the
        // first call after the save, so no other call can have brought the index up to date before
        // it.
        switch ((i / 3) % READERS) {
        case GET:
            ASSERT_TRUE(reclog_entry_get(log, {a, 9, 9}, &stamp, &value));
            EXPECT_EQ(stamp, reclog_hash(p.data(), p.size()));
            EXPECT_EQ(value, i);
            break;
        case LOAD:
            EXPECT_EQ(load(log, {a, 9, 9}, &value), p);
            EXPECT_EQ(value, i);
            break;
        case STATS:
            EXPECT_EQ(stats_of(log).live_count, model.size());
            EXPECT_EQ(stats_of(log).live_bytes, bytes_of());
            break;
        case WALK:
            EXPECT_EQ(walked(), model.size());
            break;
        case REMOVE:
            // A removal that ran ahead of the pending save would find nothing, and the save would
            // then bring the key back.
            reclog_entry_remove(log, {a, 9, 9});
            model.erase(a);
            EXPECT_FALSE(reclog_entry_get(log, {a, 9, 9}, nullptr, nullptr));
            EXPECT_EQ(stats_of(log).live_count, model.size());
            break;
        case COMPACT:
            ASSERT_TRUE(reclog_compact(log));
            EXPECT_EQ(stats_of(log).live_bytes, bytes_of());
            break;
        }
    }
    ASSERT_TRUE(reclog_compact(log)); // so that the removed keys stay gone on reopen
    // Round 0 checks the compacted log as it stands, round 1 the same content after a reopen.
    for (uint32_t round = 0; round < 2; round++) {
        for (const auto &kv : model)
            ASSERT_EQ(load(log, {kv.first, 9, 9}), kv.second) << kv.first << " round " << round;
        EXPECT_EQ(stats_of(log).live_count, model.size());
        EXPECT_EQ(walked(), model.size());
        reclog_destroy(log);
        log = reclog_create(path.c_str(), &o);
        ASSERT_NE(log, nullptr);
    }
    reclog_destroy(log);
}

// An index past a few megabytes lives in mappings of its own that grow by
// moving pages; every key stays findable through that growth and a reopen.
TEST(RecordLog, LargeIndexKeepsEveryKey)
{
    temp_dir_t dir;
    std::string path = dir.file("chunks.mlr");
    reclog_options_t o = options_with();
    reclog_t *log = reclog_create(path.c_str(), &o);
    ASSERT_NE(log, nullptr);
    const uint32_t n = 140000; // past 2 MiB of entries and of slots
    auto key = [](uint32_t i) { return reclog_key_t{i, i >> 8, 5}; };
    uint8_t byte = 1;
    for (uint32_t i = 0; i < n; i++) {
        ASSERT_TRUE(reclog_save(log, key(i), &byte, 1, i, i));
        // Re-saves a much older key, so updates hit entries from before the last growth. Step 14
        // writes key 7 again, with value 15.
        if (i % 7 == 0) {
            ASSERT_TRUE(reclog_save(log, key(i / 2), &byte, 1, i, i + 1));
        }
        if (i % 13 == 0)
            reclog_entry_remove(log, key(i));
    }
    // Key i is saved at step i and again at steps 2i and 2i + 1 when they
    // are multiples of 7; a removal at step i sticks unless a later step saves
    // the key again.
    struct last_t {
        uint32_t value;
        bool saved_after_removal;
    };
    auto last_of = [](uint32_t i) {
        // Without a re-save the value is i itself. Key 3 is saved again at step 7, so its value is
        // 8.
        last_t last{i, false};
        // 2i and 2i + 1 are neighbours, so at most one is a multiple of 7. For key 0 the re-save
        // happens in step 0, before the removal in that step, which is why j > i is tested. Key 13
        // stays removed, while key 91 returns at step 182.
        for (uint32_t j = 2 * i; j <= 2 * i + 1 && j < n; j++)
            if (j % 7 == 0)
                last = {j + 1, j > i};
        return last;
    };
    // With removals_kept the removed keys must be absent. After the reopen it is false, since no
    // compaction ran, and all 140000 keys must be found with the value of their last record.
    auto check = [&](bool removals_kept) {
        uint32_t live = 0;
        for (uint32_t i = 0; i < n; i++) {
            uint32_t value = 0;
            last_t last = last_of(i);
            bool removed = removals_kept && i % 13 == 0 && !last.saved_after_removal;
            ASSERT_EQ(reclog_entry_get(log, key(i), nullptr, &value), !removed) << i;
            if (!removed) {
                ASSERT_EQ(value, last.value) << i;
                live++;
            }
        }
        EXPECT_EQ(stats_of(log).live_count, live);
    };
    check(true);
    reclog_destroy(log);
    log = reclog_create(path.c_str(), &o);
    ASSERT_NE(log, nullptr);
    check(false);
    reclog_destroy(log);
}

// Known 64-bit FNV-1a results, which pin the exact variant: FNV-1 multiplies before the xor and
// gives other values.
TEST(RecordLog, HashIsFnv1a)
{
    EXPECT_EQ(reclog_hash("", 0), 0xcbf29ce484222325ull);
    EXPECT_EQ(reclog_hash("a", 1), 0xaf63dc4c8601ec8cull);
    EXPECT_EQ(reclog_hash("foobar", 6), 0x85944171f73967e8ull);
}

// With a null log the void calls just return, and the others report failure by null or false, so
// callers can go on without a log that did not open.
TEST(RecordLog, NullLogIsHarmless)
{
    reclog_destroy(nullptr);
    reclog_entry_remove(nullptr, {1, 1, 1});
    reclog_index_walk(nullptr, [](const reclog_entry_view_t *, void *) { return true; }, nullptr);
    EXPECT_EQ(reclog_load_alloc(nullptr, {1, 1, 1}, nullptr, nullptr), nullptr);
    EXPECT_FALSE(reclog_entry_get(nullptr, {1, 1, 1}, nullptr, nullptr));
    EXPECT_FALSE(reclog_flush(nullptr));
    EXPECT_FALSE(reclog_compact(nullptr));
}

// The child saves from four threads and reports every save that returned;
// after a SIGKILL at a random moment every reported record must reopen intact.
TEST(RecordLog, KillDuringSavesKeepsEveryCompletedRecord)
{
    temp_dir_t dir;
    std::string path = dir.file("chunks.mlr");
    // The size, between 4096 and 65535 bytes, depends on the key alone, so the parent can rebuild
    // each expected payload without being sent it. Key (1,2) gets 4096 + 33057 = 37153 bytes.
    auto size_of = [](reclog_key_t k) { return 4096 + (k.a * 7919 + k.b * 104729) % (60 * 1024); };
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Output still buffered at the fork would exist in both processes and could be printed twice.
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        reclog_options_t o = options_with();
        reclog_t *log = reclog_create(path.c_str(), &o);
        // The child leaves through _exit only, so it never returns into the test framework. Codes
        // 2, 3 and 4 tell a failed open, save or report apart.
        if (!log)
            _exit(2);
        std::vector<std::thread> pool;
        for (uint32_t t = 0; t < 4; t++)
            pool.emplace_back([&, t] {
                for (uint32_t i = 0;; i++) {
                    reclog_key_t k{t, i, 5};
                    if (!save(log, k, payload_of(k, size_of(k))))
                        _exit(3);
                    // Sent only after save has returned, so each report stands for a completed
                    // record. Eight bytes are well below PIPE_BUF, so reports from the four
                    // threads cannot mix inside the pipe.
                    uint32_t report[2] = {t, i};
                    if (write(fds[1], report, sizeof report) != (ssize_t)sizeof report)
                        _exit(4);
                }
            });
        for (auto &th : pool)
            th.join();
        _exit(0);
    }
    // The parent must drop its own copy of the write end, or the reads after the kill would wait
    // forever for the end of the pipe.
    close(fds[1]);
    std::vector<std::pair<uint32_t, uint32_t>> done;
    uint32_t report[2];
    // A child that stops early closes the pipe, so this loop ends with fewer than 600 reports and
    // does not hang.
    while (done.size() < 600 && read(fds[0], report, sizeof report) == (ssize_t)sizeof report)
        done.emplace_back(report[0], report[1]);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    // The child has to be ended by the signal; an exit of its own means that one of its steps
    // failed.
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
    // Reports still in the pipe belong to saves that had returned before the kill, so they are
    // held to the same promise.
    while (read(fds[0], report, sizeof report) == (ssize_t)sizeof report)
        done.emplace_back(report[0], report[1]);
    close(fds[0]);
    ASSERT_GE(done.size(), 600u);

    reclog_options_t o = options_with();
    reclog_t *log = reclog_create(path.c_str(), &o);
    ASSERT_NE(log, nullptr);
    // SIGKILL ends the process but not the system's file cache, so data already written stays
    // readable without a flush to disk.
    for (auto [t, i] : done) {
        reclog_key_t k{t, i, 5};
        ASSERT_EQ(load(log, k), payload_of(k, size_of(k))) << t << "," << i;
    }
    // Whatever else survived is whole too.
    std::vector<reclog_key_t> all;
    // The walk also finds records whose save finished but whose report was never sent. They need
    // not exist, but those that do must load the full payload for their key.
    reclog_index_walk(
        log,
        [](const reclog_entry_view_t *e, void *user) {
            ((std::vector<reclog_key_t> *)user)->push_back(e->key);
            return true;
        },
        &all);
    for (reclog_key_t k : all)
        ASSERT_EQ(load(log, k), payload_of(k, size_of(k))) << k.a << "," << k.b;
    reclog_destroy(log);
}

} // namespace
