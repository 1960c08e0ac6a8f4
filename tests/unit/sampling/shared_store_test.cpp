// The settings store shared by forked processes (php-fpm's master and its
// workers): records and counters seen both ways, a process killed while it
// holds the lock, and token buckets that count for all processes together.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "sampling/settings_store_private.h"
#include "settings_fixture.h"
#include "vorn/settings.h"

namespace {

using namespace std::chrono_literals;

const int kDefault = VORN_SETTINGS_TYPE_DEFAULT_SAMPLE_RATE;
const int kLayer = VORN_SETTINGS_TYPE_LAYER_SAMPLE_RATE;

int add(const char *layer, int type, uint32_t value, double capacity = 0, double rate = 0, uint32_t timestamp = 1) {
    const double capacities[3] = {capacity, capacity, capacity};
    const double rates[3] = {rate, rate, rate};
    return vorn_settings_add(layer, type, value, VORN_SETTINGS_FLAG_SAMPLE_START, timestamp, 60, capacities, rates,
                             nullptr, 0);
}

int update(uint32_t value, uint32_t timestamp) {
    const double none[3] = {0, 0, 0};
    return vorn_settings_update("", kDefault, value, VORN_SETTINGS_FLAG_SAMPLE_START, timestamp, 60, none, none,
                                nullptr);
}

uint32_t default_value() {
    const vorn_settings_t *record = vorn_settings_get(kDefault, "", nullptr);
    return record ? __atomic_load_n(&record->value, __ATOMIC_RELAXED) : 0;
}

// The exit code of `child`, or -1 when it did not exit normally.
int exit_code(pid_t child) {
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// Waits up to two seconds for `done`.
template <typename Done>
bool eventually(Done done) {
    auto deadline = std::chrono::steady_clock::now() + 2s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Each test gets a new shared store, made the way the server's master makes
// it: a private store first (the reporter's), then the shared one.
class SharedStore : public ::testing::Test {
  protected:
    void SetUp() override {
        _vorn_settings_set_shmaddr(nullptr);
        ASSERT_EQ(0, vorn_settings_init_local());
        ASSERT_EQ(0, add("", kDefault, 100));
        LogCapture log;
        ASSERT_EQ(0, vorn_settings_init_shared());
        ASSERT_TRUE(log.has("Using shared settings memory buffer"));
        ASSERT_EQ(1, _vorn_settings_store_is_shared());
        EXPECT_EQ(0, vorn_settings_init_shared());  // once
        vorn_settings_cfg_init(&cfg_);
    }
    void TearDown() override { _vorn_settings_set_shmaddr(nullptr); }

    vorn_settings_cfg_t cfg_;
};

TEST_F(SharedStore, ForkedProcessesSeeEachOthersRecordsAndCounters) {
    EXPECT_EQ(100u, default_value()) << "records of the private store are carried over";
    vorn_layer_entry_t *parent_entry = vorn_settings_entry_layer_get("svc");
    ASSERT_NE(nullptr, parent_entry);

    int to_child[2];
    ASSERT_EQ(0, pipe(to_child));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(to_child[1]);
        // Starts with what the parent had; then adds, counts and updates.
        int rc = default_value() == 100 ? 0 : 1;
        if (add("svc", kLayer, 7) != 0) rc = 2;
        vorn_layer_entry_t *entry = vorn_settings_entry_layer_get("svc");
        if (entry != parent_entry) rc = 3;
        if (entry) __atomic_fetch_add(&entry->request_count, 5, __ATOMIC_RELAXED);
        // A reporter starting here must not wipe the counts of the others.
        vorn_settings_wr_init();
        if (update(200, 2) != 0) rc = 4;
        char go;
        if (read(to_child[0], &go, 1) != 1) rc = 5;
        // The parent's update after the fork reaches this process too.
        if (!eventually([] { return default_value() == 300; })) rc = 6;
        _exit(rc);
    }
    close(to_child[0]);
    EXPECT_TRUE(eventually([] { return default_value() == 200; }));
    const vorn_settings_t *layer = vorn_settings_get(kLayer, "svc", nullptr);
    ASSERT_NE(nullptr, layer);
    EXPECT_EQ(7u, layer->value);
    EXPECT_EQ(layer, vorn_settings_get_layer_sample_rate("svc"));
    EXPECT_TRUE(eventually([&] { return __atomic_load_n(&parent_entry->request_count, __ATOMIC_RELAXED) == 5; }));
    EXPECT_EQ(0, update(300, 3));
    ASSERT_EQ(1, write(to_child[1], "g", 1));
    close(to_child[1]);
    EXPECT_EQ(0, exit_code(child));
}

void stop_here(void *) {
    raise(SIGSTOP);
}

TEST_F(SharedStore, AProcessKilledHoldingTheLockDoesNotWedgeTheOthers) {
    const vorn_settings_t *record = vorn_settings_get(kDefault, "", nullptr);
    ASSERT_NE(nullptr, record);
    const int slot = static_cast<int>(record - vorn_settings_inspect(nullptr, nullptr, nullptr, nullptr));

    // Cases: the holder was writing no record, or the default record.
    for (int writing : {-1, slot}) {
        SCOPED_TRACE(writing);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            _vorn_settings_hold_lock(writing, stop_here, nullptr);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(child, waitpid(child, &status, WUNTRACED));
        ASSERT_TRUE(WIFSTOPPED(status));
        ASSERT_EQ(0, kill(child, SIGKILL));
        ASSERT_EQ(child, waitpid(child, &status, 0));

        // Should the lock stay taken, the alarm ends the test instead of ctest's time-out.
        alarm(20);
        LogCapture log;
        const vorn_settings_t *after = vorn_settings_get(kDefault, "", nullptr);
        alarm(0);
        EXPECT_TRUE(log.has("A process died holding the shared settings lock - recovering the store"));
        if (writing >= 0) {
            // Possibly half-written: dropped, and the next update adds it anew.
            EXPECT_EQ(nullptr, after);
            EXPECT_EQ(0, add("", kDefault, 100));
        } else {
            EXPECT_EQ(record, after);
        }
        EXPECT_EQ(100u, default_value());
        // Another process takes and gives back the lock as usual.
        pid_t other = fork();
        ASSERT_GE(other, 0);
        if (other == 0) {
            alarm(20);
            _exit(update(150, 9) == 0 ? 0 : 1);
        }
        EXPECT_EQ(0, exit_code(other));
        EXPECT_EQ(150u, default_value());
        ASSERT_EQ(0, update(100, 10));
    }
}

// Tokens one child took, out of `attempts`, starting when `go` is readable.
[[noreturn]] void take_tokens(vorn_settings_cfg_t *cfg, int go, int attempts) {
    char byte;
    if (read(go, &byte, 1) != 1) _exit(255);
    if (_vorn_refresh_layer_settings(nullptr, cfg) != 0) _exit(254);
    int taken = 0;
    for (int i = 0; i < attempts; i++) taken += _vorn_settings_bucket_consume(cfg, VORN_BUCKET_SAMPLE);
    _exit(taken);
}

TEST_F(SharedStore, TokenBucketsCountForAllProcessesTogether) {
    // Ten tokens and no refill: ten samples on the host, however many workers.
    ASSERT_EQ(0, vorn_settings_delete(kDefault, ""));
    ASSERT_EQ(0, add("", kDefault, 1000000, 10, 0, 5));
    const int kChildren = 4;
    int go[2];
    ASSERT_EQ(0, pipe(go));
    std::vector<pid_t> children;
    for (int i = 0; i < kChildren; i++) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(go[1]);
            take_tokens(&cfg_, go[0], 8);
        }
        children.push_back(child);
    }
    close(go[0]);
    ASSERT_EQ(kChildren, write(go[1], "gggg", kChildren));
    close(go[1]);
    int total = 0;
    for (pid_t child : children) {
        int taken = exit_code(child);
        ASSERT_GE(taken, 0);
        ASSERT_LE(taken, 8);
        total += taken;
    }
    EXPECT_EQ(10, total);

    // A worker that comes later finds the bucket as the others left it, not
    // full again; the process's own bucket would have ten.
    ASSERT_EQ(0, _vorn_refresh_layer_settings(nullptr, &cfg_));
    EXPECT_EQ(0, _vorn_settings_bucket_consume(&cfg_, VORN_BUCKET_SAMPLE));
    EXPECT_EQ(10.0f, cfg_.buckets[VORN_BUCKET_SAMPLE].available);

    // New settings for the slot (a new record) start with a full bucket.
    ASSERT_EQ(0, vorn_settings_delete(kDefault, ""));
    ASSERT_EQ(0, add("", kDefault, 1000000, 2, 0, 6));
    ASSERT_EQ(0, _vorn_refresh_layer_settings(nullptr, &cfg_));
    EXPECT_EQ(1, _vorn_settings_bucket_consume(&cfg_, VORN_BUCKET_SAMPLE));
    EXPECT_EQ(1, _vorn_settings_bucket_consume(&cfg_, VORN_BUCKET_SAMPLE));
    EXPECT_EQ(0, _vorn_settings_bucket_consume(&cfg_, VORN_BUCKET_SAMPLE));
}

// Set by the log callback below; nothing that allocates runs in it.
bool noted_fallback = false;

void note_fallback(void *, int, int, const char *, int, const char *msg) {
    if (std::strstr(msg, "Shared settings memory unavailable") && std::strstr(msg, "each process keeps its own"))
        noted_fallback = true;
}

// Virtual memory in use now, in bytes.
rlim_t address_space_in_use() {
    unsigned long pages = 0;
    FILE *statm = std::fopen("/proc/self/statm", "r");
    if (!statm) return 0;
    if (std::fscanf(statm, "%lu", &pages) != 1) pages = 0;
    std::fclose(statm);
    return static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
}

TEST(SharedStoreFallback, WithoutSharedMemoryTheStoreStaysPrivateWithANote) {
    _vorn_settings_set_shmaddr(nullptr);
    ASSERT_EQ(0, vorn_settings_init_local());  // the block the fallback reuses
    _vorn_settings_set_shmaddr(nullptr);
    vorn_debug_log_init();
    vorn_debug_log_add(note_fallback, nullptr, VORN_DEBUG_HIGH);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // No new mapping can be made in this process any more.
        rlim_t used = address_space_in_use();
        struct rlimit limit = {used, used};
        if (used == 0 || setrlimit(RLIMIT_AS, &limit) != 0) _exit(10);
        if (vorn_settings_init_shared() != 0) _exit(11);
        if (_vorn_settings_store_is_shared()) _exit(12);
        if (add("", kDefault, 5) != 0 || default_value() != 5) _exit(13);
        _exit(noted_fallback ? 0 : 14);
    }
    EXPECT_EQ(0, exit_code(child));
    vorn_debug_log_remove(note_fallback, nullptr);
    _vorn_settings_set_shmaddr(nullptr);
}

}  // namespace
