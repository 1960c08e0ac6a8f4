// Tests the thread's trace context slot, process start-up and random ids. The Context fixture
// initialises the library and clears the slot around each test, so every test starts from an
// invalid record. Contexts are set from a metadata record or its 60-character text and read back
// through vorn_metadata_tostr. Further tests check that each thread has its own slot and that the
// record is released when the thread ends. Others check the host name fallback, the asserts on
// null arguments and the random id writers.
#define VORN_LOG_UNIT "context_test"
#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vorn/debug.h"
#include "vorn/init.h"
#include "vorn/metadata.h"

namespace {

const std::string kSampledText = "2B0123456789ABCDEF0123456789ABCDEF01234567FEDCBA987654321001";
const std::string kOtherText = "2BAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAABBBBBBBBBBBBBBBB00";

// Renders the calling thread's context; vorn_metadata_tostr returns 0 when the text fits the
// buffer.
std::string context_text() {
    char buf[VORN_MAX_METADATA_STR_LEN];
    EXPECT_EQ(0, vorn_metadata_tostr(vorn_context_get(), buf, sizeof(buf)));
    return buf;
}

// Every test starts with an empty slot on the main thread.
class Context : public ::testing::Test {
  protected:
    void SetUp() override {
        // Init comes before clearing so the slot exists to be cleared.
        vorn_ensure_init();
        vorn_context_clear();
    }
    void TearDown() override { vorn_context_clear(); }
};

TEST_F(Context, StartsInvalidAndStaysTheSameRecord) {
    vorn_metadata_t *md = vorn_context_get();
    ASSERT_NE(nullptr, md);
    EXPECT_EQ(md, vorn_context_get());
    EXPECT_EQ(0, vorn_context_is_valid());
    EXPECT_EQ(0, vorn_context_is_sampled());
    // An invalid record still renders as 60 characters: "2B" and 58 zeros.
    EXPECT_EQ("2B" + std::string(58, '0'), context_text());
}

TEST_F(Context, SetCopiesAndClearForgets) {
    vorn_metadata_t md;
    vorn_metadata_init(&md);
    ASSERT_EQ(0, vorn_metadata_fromstr(&md, kSampledText.data(), kSampledText.size()));
    vorn_context_set(&md);
    // Changing the source after the set leaves the context's text unchanged, so the set took a
    // copy.
    md.ids[0] ^= 0xFF;  // the context holds its own copy
    EXPECT_EQ(kSampledText, context_text());
    EXPECT_EQ(1, vorn_context_is_valid());
    EXPECT_EQ(1, vorn_context_is_sampled());

    vorn_context_clear();
    EXPECT_EQ(0, vorn_context_is_valid());
    EXPECT_EQ(0, vorn_context_is_sampled());
}

TEST_F(Context, SetFromStringRefusalKeepsPreviousContext) {
    ASSERT_EQ(0, vorn_context_set_fromstr(kSampledText.data(), kSampledText.size()));
    EXPECT_EQ(kSampledText, context_text());

    // Refused texts are the empty one, the 58- and 59-character prefixes of a valid text, and a
    // full-length text in lowercase hex.
    const std::string refused[] = {"", kOtherText.substr(0, 58), kOtherText.substr(0, 59),
                                   "2baaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaabbbbbbbbbbbbbbbb00"};
    for (const std::string &text : refused) {
        EXPECT_EQ(-1, vorn_context_set_fromstr(text.data(), text.size())) << text;
        // Each refusal leaves the previously set context in place.
        EXPECT_EQ(kSampledText, context_text());
    }

    ASSERT_EQ(0, vorn_context_set_fromstr(kOtherText.data(), kOtherText.size()));
    EXPECT_EQ(kOtherText, context_text());
    // kOtherText is valid but not sampled.
    EXPECT_EQ(0, vorn_context_is_sampled());
}

TEST_F(Context, EachThreadHasItsOwn) {
    ASSERT_EQ(0, vorn_context_set_fromstr(kSampledText.data(), kSampledText.size()));
    int other_valid_at_start = -1;
    std::thread t([&] {
        // A new thread's slot starts invalid, whatever the main thread holds.
        other_valid_at_start = vorn_context_is_valid();
        vorn_context_set_fromstr(kOtherText.data(), kOtherText.size());
    });
    t.join();
    EXPECT_EQ(0, other_valid_at_start);
    // The other thread's set did not reach the main thread's slot.
    EXPECT_EQ(kSampledText, context_text());
}

struct Logged {
    std::mutex mutex;
    std::vector<std::string> lines;
};

// Only the library module's lines: other threads of the process (the
// collector reporter's sender) log too.
void capture(void *user_data, int module, int, const char *, int, const char *msg) {
    // Messages of other modules are dropped; the rest are appended under the mutex, because
    // loggers run on other threads.
    if (module != VORN_MODULE_LIB) return;
    Logged *logged = static_cast<Logged *>(user_data);
    std::lock_guard<std::mutex> lock(logged->mutex);
    logged->lines.push_back(msg);
}

TEST_F(Context, ThreadRecordReleasedWhenThreadEnds) {
    Logged logged;
    int saved_level = vorn_maximum_log_level;
    // The level is raised so the debug-level destruction message is logged, and restored
    // afterwards so other tests keep theirs.
    vorn_maximum_log_level = VORN_DEBUG_HIGH;
    ASSERT_EQ(0, vorn_debug_log_add(capture, &logged, VORN_DEBUG_HIGH));
    void *record = nullptr;
    std::thread t([&] {
        vorn_context_set_fromstr(kSampledText.data(), kSampledText.size());
        // The record's address is taken inside the thread, because each thread has its own record.
        record = vorn_context_get();
    });
    t.join();
    vorn_debug_log_remove(capture, &logged);
    vorn_maximum_log_level = saved_level;

    char expect[64];
    std::snprintf(expect, sizeof(expect), "Destroyed metadata @%p", record);
    // The sanitizer build also reports the record as leaked if it is not freed.
    ASSERT_FALSE(logged.lines.empty());
    // The library's last line must name that same address, so the record was destroyed when the
    // thread ended.
    EXPECT_EQ(expect, logged.lines.back());
}

TEST(Init, HostnameFilledOnce) {
    vorn_ensure_init();
    char expected[256] = {};
    // The buffer is zeroed and gethostname may write one byte less than its size, so the name
    // always ends in a NUL; an empty name is expected as "?".
    gethostname(expected, sizeof(expected) - 1);
    if (expected[0] == '\0') std::strcpy(expected, "?");
    EXPECT_STREQ(expected, vorn_hostname);
}

// Runs in a fresh process (threadsafe death-test style re-executes the binary)
// whose UTS namespace has an empty host name.
TEST(InitDeath, EmptyHostnameBecomesQuestionMark) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A private UTS namespace and sethostname need root, so other users skip the test.
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a private UTS namespace";
    // The child exits with 2 if it cannot empty the host name and with 1 if vorn_hostname is not
    // "?". Its stderr must contain the fallback log line; "\\?" escapes the "?" of the regular
    // expression.
    EXPECT_EXIT(
        {
            if (unshare(CLONE_NEWUTS) != 0 || sethostname("", 0) != 0) std::_Exit(2);
            vorn_ensure_init();
            std::_Exit(std::strcmp(vorn_hostname, "?") == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "Failed to get hostname, using '\\?'");
}

class ContextDeath : public ::testing::Test {
  protected:
    // Every death test of this fixture re-executes the binary instead of forking a running
    // process.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ContextDeath, NullArguments) {
    // Each null argument stops the process with its own assert message.
    EXPECT_DEATH(vorn_context_set(nullptr), "Assertion `fmd' failed");
    EXPECT_DEATH(vorn_context_set_fromstr(nullptr, 60), "Assertion `text' failed");
    EXPECT_DEATH(vorn_context_destroy(nullptr), "Assertion `md' failed");
}

TEST(Random, MetadataRandomFillsBothAreasOnly) {
    vorn_metadata_t a, b;
    vorn_metadata_init(&a);
    // Flags are set before the draw to show that vorn_metadata_random leaves them alone.
    a.flags = 0x03;
    // b starts as an exact copy of a, so ids that differ afterwards come from separate draws.
    b = a;
    ASSERT_EQ(1, vorn_metadata_random(&a));
    ASSERT_EQ(1, vorn_metadata_random(&b));
    const uint8_t zeros[20] = {};
    // Bytes 0 to 19 are the task id and bytes 20 to 27 the op id; both must be non-zero after the
    // draw.
    EXPECT_NE(0, std::memcmp(a.ids, zeros, 20));
    EXPECT_NE(0, std::memcmp(a.ids + 20, zeros, 8));
    EXPECT_NE(0, std::memcmp(a.ids, b.ids, sizeof(a.ids)));
    EXPECT_EQ(2, a.version);
    EXPECT_EQ(20u, a.task_len);
    EXPECT_EQ(8u, a.op_len);
    EXPECT_EQ(0x03, a.flags);
}

TEST(Random, IdWritersKeepToTheirSize) {
    struct Writer {
        int (*write)(uint8_t *);
        size_t size;
    };
    // The task id writer fills 20 bytes and the op id writer 8. The 24-byte buffer is first set to
    // 0xEE, so any byte past the size that changed shows an overrun.
    for (Writer w : {Writer{vorn_random_task_id, 20}, Writer{vorn_random_op_id, 8}}) {
        uint8_t buf[24];
        std::memset(buf, 0xEE, sizeof(buf));
        ASSERT_EQ(1, w.write(buf));
        for (size_t i = w.size; i < sizeof(buf); i++) EXPECT_EQ(0xEE, buf[i]) << w.size << " " << i;
    }

    uint8_t untouched = 0xEE;
    // Asking for zero bytes still reports success and writes nothing.
    ASSERT_EQ(1, vorn_random_memory(&untouched, 0));
    EXPECT_EQ(0xEE, untouched);
}

TEST(Random, RandGetValueFromManyThreads) {
    std::vector<int> values(8 * 100);
    std::vector<std::thread> threads;
    // 8 threads each store 100 values into their own slice of the vector, so no two threads write
    // the same slot.
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([&values, t] {
            for (int i = 0; i < 100; i++) values[t * 100 + i] = vorn_rand_get_value();
        });
    }
    for (std::thread &t : threads) t.join();
    int distinct_from_first = 0;
    for (int v : values) {
        EXPECT_GE(v, 0);
        if (v != values[0]) distinct_from_first++;
    }
    // All values must be non-negative, and at least one of the 800 must differ from the first.
    EXPECT_GT(distinct_from_first, 0);
}

}  // namespace
