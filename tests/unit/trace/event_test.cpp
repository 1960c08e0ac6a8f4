/*
 * Tests how events are built and sent. vorn_event_init copies the parent's task id and picks a new
 * op id. It starts a BSON buffer with "_V" and "X-Trace", and info, edge, hostname and raw-element
 * writers append to it in call order. The helpers read the buffer back as key/value pairs, either
 * after vorn_bson_buffer_finish or through a terminated copy of an unfinished buffer.
 * vorn_event_send completes the document and hands it to the registered reporter, which the
 * EventSend tests replace with Capture inside in_child. Its checks cover the sender's advance to
 * the sent op id and the refusal of other tasks, duplicates and invalid metadata.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/platform_private.h"
#include "lifecycle/lifecycle_fixture.h"
#include "support/child_process.h"
#include "vorn/event.h"
#include "vorn/init.h"
#include "vorn/reporter.h"

namespace {

// Keys of a document and, for strings and int64s, their values as text.
std::vector<std::pair<std::string, std::string>> elements(const char *data) {
    // Only strings (BSON type 0x02) and int64s (0x12) get a value; every other element gets an
    // empty one.
    std::vector<std::pair<std::string, std::string>> out;
    vorn_bson_iterator it;
    vorn_bson_iterator_init(&it, data);
    while (vorn_bson_iterator_next(&it) > 0) {
        std::string value;
        if (vorn_bson_iterator_type(&it) == 0x02) value = vorn_bson_iterator_string(&it);
        if (vorn_bson_iterator_type(&it) == 0x12) value = std::to_string(vorn_bson_iterator_long(&it));
        out.emplace_back(vorn_bson_iterator_key(&it), value);
    }
    // Stops at the first element that vorn_bson_iterator_next does not report as positive, such as
    // the end of the document.
    return out;
}

std::vector<std::string> keys(const char *data) {
    std::vector<std::string> out;
    for (auto &element : elements(data)) out.push_back(element.first);
    return out;
}

// An unfinished buffer read as a document: finish a copy of its bytes.
std::vector<std::string> keys(const vorn_event_t &evt) {
    // The copy runs from the buffer's start to its write position and gets the closing 0x00 of a
    // document. The total length is then written over the first 4 bytes: 20 written bytes become a
    // 21-byte document.
    std::vector<char> copy(evt.buffer.start, evt.buffer.cur);
    copy.push_back('\0');
    int32_t size = static_cast<int32_t>(copy.size());
    std::memcpy(copy.data(), &size, 4);
    return keys(copy.data());
}

std::string text_of(const vorn_metadata_t &md) {
    char text[VORN_MAX_METADATA_STR_LEN];
    vorn_metadata_tostr(&md, text, sizeof(text));
    return text;
}

std::string op_hex(const vorn_metadata_t &md) {
    // The text is 2 header characters, 40 hex digits of the 20-byte task id, 16 of the 8-byte op
    // id and 2 of the flags, so the op id starts at 42.
    return text_of(md).substr(2 + 40, 16);
}

// The flags are set after the draw, so they are exactly the ones asked for.
vorn_metadata_t random_metadata(uint8_t flags = VORN_METADATA_FLAG_SAMPLED) {
    vorn_metadata_t md;
    vorn_metadata_init(&md);
    vorn_metadata_random(&md);
    md.flags = flags;
    return md;
}

// Every event document starts with these two keys, in this order.
const std::vector<std::string> kOpening = {"_V", "X-Trace"};

// A text of `length` 'k's and its NUL that costs almost no memory: one
// small block mapped over and over, then a page of zeros. Read-only.
class LongText {
  public:
    // With kBlock 1 MiB, a length of INT32_MAX - 5 (2147483642) takes 2048 blocks. The text then
    // starts 6 bytes into the first one and ends right before the trailing page.
    explicit LongText(size_t length) {
        constexpr size_t kBlock = 1 << 20;
        const size_t blocks = (length + kBlock - 1) / kBlock;
        span_ = blocks * kBlock + kPage;
        // Reserves the whole span as read-only address space. MAP_NORESERVE lets gigabytes be
        // reserved without backing them, and the trailing page stays anonymous zeros, which gives
        // the text its NUL.
        void *base = mmap(nullptr, span_, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        // On failure text_ stays null and base_ unset, so nothing is unmapped.
        if (base == MAP_FAILED) return;
        base_ = static_cast<char *>(base);
        const int fd = memfd_create("long-text", 0);
        // From here on base_ is set, so the destructor releases the reservation even if a later
        // step fails.
        if (fd < 0) return;
        bool mapped = ftruncate(fd, kBlock) == 0;
        // The one block is filled through a temporary writable mapping of the memfd; the 'k' bytes
        // stay in the memfd after munmap.
        void *block = mapped ? mmap(nullptr, kBlock, PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
        if (block != MAP_FAILED) {
            std::memset(block, 'k', kBlock);
            munmap(block, kBlock);
        }
        mapped = block != MAP_FAILED;
        // Each MAP_FIXED mapping replaces one block of the reservation with the same memfd pages,
        // so 2 GiB of text cost one 1 MiB block of memory.
        for (size_t at = 0; mapped && at < blocks * kBlock; at += kBlock)
            mapped = mmap(base_ + at, kBlock, PROT_READ, MAP_SHARED | MAP_FIXED, fd, 0) != MAP_FAILED;
        // The mappings keep the memfd's pages, so its descriptor can be closed here.
        close(fd);
        // The text is placed so that its last 'k' is the last byte before the zero page.
        if (mapped) text_ = base_ + blocks * kBlock - length;
    }
    ~LongText() {
        // Unmapping the whole span also removes the fixed block mappings inside it.
        if (base_) munmap(base_, span_);
    }
    LongText(const LongText &) = delete;
    LongText &operator=(const LongText &) = delete;
    // Null when the memory could not be set up.
    const char *c_str() const { return text_; }

  private:
    static constexpr size_t kPage = 4096;
    char *base_ = nullptr;
    size_t span_ = 0;
    const char *text_ = nullptr;
};

TEST(Event, StartsWithVersionAndItsOwnXTrace) {
    vorn_metadata_t parent = random_metadata(0x03);
    vorn_event_t evt;
    ASSERT_EQ(vorn_event_init(&evt, &parent, nullptr), 0);
    // The task id is the parent's byte for byte; the op id is newly drawn.
    EXPECT_EQ(std::memcmp(evt.metadata.ids, parent.ids, VORN_MAX_TASK_ID_LEN), 0);
    EXPECT_NE(op_hex(evt.metadata), op_hex(parent));
    EXPECT_EQ(evt.document, nullptr);
    // A freshly built event holds only the opening pair until more is added.
    EXPECT_EQ(keys(evt), kOpening) << "no edge is added by vorn_event_init";

    std::string own = text_of(evt.metadata);
    EXPECT_EQ(own.size(), 60u);
    // Characters 58 and 59 of the text are the flags, copied from the parent.
    EXPECT_EQ(own.substr(58), "03") << "the parent's flags";
    ASSERT_NE(vorn_bson_buffer_finish(&evt.buffer), nullptr);
    auto doc = elements(evt.buffer.start);
    // "_V" is stored as the string "1", and "X-Trace" is the event's own 60-character text.
    EXPECT_EQ(doc[0].second, "1");
    EXPECT_EQ(doc[1].second, own);
    vorn_event_destroy(&evt);
}

TEST(Event, UsesTheGivenOpId) {
    vorn_metadata_t parent = random_metadata();
    const unsigned char op[8] = {0xde, 0xad, 0xbe, 0xef, 0x01, 0x02, 0x03, 0x04};
    vorn_event_t evt;
    ASSERT_EQ(vorn_event_init(&evt, &parent, op), 0);
    // The given 8 bytes become the op id, rendered as uppercase hex.
    EXPECT_EQ(op_hex(evt.metadata), "DEADBEEF01020304");
    vorn_event_destroy(&evt);
}

TEST(Event, CreateEventAddsAnEdgeToItsParent) {
    vorn_metadata_t parent = random_metadata();
    vorn_event_t evt;
    ASSERT_EQ(vorn_metadata_create_event(&parent, &evt), 0);
    ASSERT_NE(vorn_bson_buffer_finish(&evt.buffer), nullptr);
    auto doc = elements(evt.buffer.start);
    ASSERT_EQ(doc.size(), 3u);
    // The third element is "Edge", whose value is the parent's op id in hex.
    EXPECT_EQ(doc[2], std::make_pair(std::string("Edge"), op_hex(parent)));
    vorn_event_destroy(&evt);
}

TEST(Event, InfoOperationsAppendInOrderAndSkipNullValues) {
    vorn_metadata_t parent = random_metadata();
    vorn_event_t evt;
    ASSERT_EQ(vorn_event_init(&evt, &parent, nullptr), 0);
    vorn_bson inner;
    vorn_bson_empty(&inner);
    EXPECT_EQ(vorn_event_add_info(&evt, "s", "text"), 0);
    // A null value is skipped without an error: the key is not written and the call still returns
    // 0.
    EXPECT_EQ(vorn_event_add_info(&evt, "skipped", nullptr), 0);
    EXPECT_EQ(vorn_event_add_info_binary(&evt, "bin", "\x01\x02", 2), 0);
    EXPECT_EQ(vorn_event_add_info_binary(&evt, "skipped", nullptr, 2), 0);
    EXPECT_EQ(vorn_event_add_info_bson(&evt, "doc", &inner), 0);
    EXPECT_EQ(vorn_event_add_info_bson(&evt, "skipped", nullptr), 0);
    // Any non-zero value such as 7 is accepted as a bool.
    EXPECT_EQ(vorn_event_add_info_bool(&evt, "b", 7), 0);
    EXPECT_EQ(vorn_event_add_info_int64(&evt, "i", -5), 0);
    EXPECT_EQ(vorn_event_add_info_double(&evt, "d", 2.5), 0);
    // Keys appear in call order, without any of the skipped ones.
    std::vector<std::string> expected = {"_V", "X-Trace", "s", "bin", "doc", "b", "i", "d"};
    EXPECT_EQ(keys(evt), expected);
    vorn_event_destroy(&evt);
}

TEST(Event, EventsOfAnInvalidParentAreSilentNoOps) {
    vorn_metadata_t parent;
    vorn_metadata_init(&parent);  // zero task id
    parent.flags = VORN_METADATA_FLAG_SAMPLED;
    vorn_event_t evt;
    // Init succeeds, but every writer afterwards returns 0 without writing and extend returns
    // null, so the document keeps only its opening pair.
    ASSERT_EQ(vorn_event_init(&evt, &parent, nullptr), 0);
    EXPECT_EQ(vorn_event_add_info(&evt, "k", "v"), 0);
    EXPECT_EQ(vorn_event_add_info_int64(&evt, "k", 1), 0);
    EXPECT_EQ(vorn_event_add_edge(&evt, &parent), 0);
    EXPECT_EQ(vorn_event_add_timestamp(&evt), 0);
    EXPECT_EQ(vorn_event_add_hostname(&evt), 0);
    EXPECT_EQ(vorn_event_extend(&evt, 10), nullptr);
    EXPECT_EQ(keys(evt), kOpening);
    vorn_event_destroy(&evt);
}

TEST(Event, EdgesOfAnotherTaskAreRefused) {
    vorn_metadata_t parent = random_metadata();
    vorn_metadata_t stranger = random_metadata();
    vorn_event_t evt;
    ASSERT_EQ(vorn_event_init(&evt, &parent, nullptr), 0);
    // An edge to another task is refused in metadata and text form alike, as is text that is not
    // hex; the refusals leave the buffer unchanged.
    EXPECT_EQ(vorn_event_add_edge(&evt, &stranger), -1);
    EXPECT_EQ(vorn_event_add_edge_fromstr(&evt, text_of(stranger).c_str(), 60), -1);
    EXPECT_EQ(vorn_event_add_edge_fromstr(&evt, "2Bnot-hex", 9), -1);
    EXPECT_EQ(keys(evt), kOpening);

    vorn_metadata_t sibling = parent;  // same task, another op
    // Flipping the op id's first byte keeps the task, so the edge is accepted and carries the
    // sibling's op id.
    sibling.ids[VORN_MAX_TASK_ID_LEN] ^= 0xff;
    EXPECT_EQ(vorn_event_add_edge_fromstr(&evt, text_of(sibling).c_str(), 60), 0);
    ASSERT_NE(vorn_bson_buffer_finish(&evt.buffer), nullptr);
    EXPECT_EQ(elements(evt.buffer.start).back().second, op_hex(sibling));
    vorn_event_destroy(&evt);
}

// A key a few bytes short of the largest size a document states: the
// room it needs does not fit the writer's 32-bit sizes, whatever the value.
// Such a pair is refused before anything is copied, by the string writer
// (scripts' own keys reach it) and the binary one alike.
TEST(Event, PairsTooLongForADocumentAreRefused) {
    in_child([] {
        // One element is the type byte, the key, its NUL and a 4-byte length. For this key that is
        // 1 + 2147483642 + 1 + 4 = 2147483648 bytes, past INT32_MAX before any value.
        const LongText key(static_cast<size_t>(INT32_MAX) - 5);
        ASSERT_NE(key.c_str(), nullptr);
        vorn_metadata_t parent = random_metadata();
        vorn_event_t evt;
        ASSERT_EQ(vorn_event_init(&evt, &parent, nullptr), 0);
        EXPECT_EQ(vorn_event_add_info(&evt, key.c_str(), "v"), -1);
        EXPECT_EQ(vorn_event_add_info_binary(&evt, key.c_str(), "v", 1), -1);
        // Both refusals happen before anything is copied, so only the opening pair is present.
        EXPECT_EQ(keys(evt), kOpening);
        vorn_event_destroy(&evt);
    });
}

// The writers that lay elements out themselves (known key lengths, fixed
// keys, pre-built elements) against the general BSON writer, byte for byte,
// with a value long enough to grow the buffer past its first size.
TEST(Event, LaidOutElementsMatchTheGeneralWriter) {
    // Init fills vorn_hostname, which the hostname writer and the general side both use.
    vorn_ensure_init();
    vorn_metadata_t parent = random_metadata();
    vorn_event_t evt;
    ASSERT_EQ(vorn_event_init(&evt, &parent, nullptr), 0);
    vorn_bson_buffer general;
    ASSERT_NE(vorn_bson_buffer_init(&general), nullptr);
    vorn_bson_append_string(&general, "_V", "1");
    vorn_bson_append_string(&general, "X-Trace", text_of(evt.metadata).c_str());

    // The empty value and the 5000-byte one cover both ends; the long value grows the buffer past
    // its first size.
    const std::string long_value(5000, 'q');
    for (const std::string &value : {std::string("entry"), std::string(), long_value}) {
        ASSERT_EQ(vorn_event_add_info_n(&evt, "Layer", 5, value.c_str(), value.size()), 0);
        vorn_bson_append_string(&general, "Layer", value.c_str());
    }
    // Keys and values of every short length, each byte its own, so that a
    // copy that drops or repeats one shows.
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghij";
    for (size_t n = 0; n <= 20; n++) {
        // Key and value lengths run together from 0 to 20: n = 0 gives key "k" with an empty
        // value, and n = 3 gives "khij" with "ABC".
        const std::string key = "k" + alphabet.substr(alphabet.size() - n);
        const std::string value = alphabet.substr(0, n);
        ASSERT_EQ(vorn_event_add_info_n(&evt, key.c_str(), key.size(), value.c_str(), value.size()), 0);
        vorn_bson_append_string(&general, key.c_str(), value.c_str());
        ASSERT_EQ(vorn_event_add_info_binary(&evt, key.c_str(), value.c_str(), value.size()), 0);
        // Binary elements are compared with subtype 0.
        vorn_bson_append_binary(&general, key.c_str(), 0, value.c_str(), static_cast<int>(value.size()));
    }
    ASSERT_EQ(vorn_event_add_info_binary(&evt, "Query", long_value.c_str(), long_value.size()), 0);
    vorn_bson_append_binary(&general, "Query", 0, long_value.c_str(), static_cast<int>(long_value.size()));
    const std::string long_key(300, 'k');
    ASSERT_EQ(vorn_event_add_info_n(&evt, long_key.c_str(), long_key.size(), "v", 1), 0);
    vorn_bson_append_string(&general, long_key.c_str(), "v");
    // A null value is skipped here too, so the general writer gets nothing for it.
    ASSERT_EQ(vorn_event_add_info_n(&evt, "skipped", 7, nullptr, 0), 0);

    const char pair[] = "\x12n\0\x07\0\0\0\0\0\0";  // "n": 7 as int64, the literal's NUL its last byte
    // The 11 prebuilt bytes are copied in as they stand.
    ASSERT_EQ(vorn_event_add_elements(&evt, pair, sizeof pair), 0);
    vorn_bson_append_long(&general, "n", 7);
    // extend hands out room at the end of the document for the caller to fill with the same 11
    // bytes.
    char *room = vorn_event_extend(&evt, sizeof pair);
    ASSERT_NE(room, nullptr);
    std::memcpy(room, pair, sizeof pair);
    vorn_bson_append_long(&general, "n", 7);
    ASSERT_EQ(vorn_event_add_edge(&evt, &parent), 0);
    vorn_bson_append_string(&general, "Edge", op_hex(parent).c_str());
    ASSERT_EQ(vorn_event_add_hostname(&evt), 0);
    vorn_bson_append_string(&general, "Hostname", vorn_hostname);

    const char *ours = vorn_bson_buffer_finish(&evt.buffer);
    const char *theirs = vorn_bson_buffer_finish(&general);
    ASSERT_NE(ours, nullptr);
    ASSERT_NE(theirs, nullptr);
    // Each side is compared up to the size stated in its document's header.
    EXPECT_EQ(std::string(ours, vorn_bson_size_from_buffer(ours)),
              std::string(theirs, vorn_bson_size_from_buffer(theirs)));
    vorn_bson_buffer_destroy(&general);
    vorn_event_destroy(&evt);
}

// The X-Trace text of each event is its own, whichever trace the thread wrote
// an event of before (the task id digits are kept from one event to the next).
TEST(Event, XTraceFollowsTheTraceFromEventToEvent) {
    vorn_metadata_t first = random_metadata(0x01);
    vorn_metadata_t second = random_metadata(0x00);
    vorn_metadata_t short_ops = first;  // same task, 4-byte op ids
    short_ops.op_len = 4;
    vorn_metadata_t other_version = first;  // same task, another header
    other_version.version = 1;
    vorn_metadata_t other_flags = first;  // same task and header
    other_flags.flags = 0xA0;
    for (const vorn_metadata_t *parent :
         {&first, &first, &second, &short_ops, &first, &other_version, &first, &other_flags}) {
        vorn_event_t evt;
        ASSERT_EQ(vorn_event_init(&evt, parent, nullptr), 0);
        ASSERT_NE(vorn_bson_buffer_finish(&evt.buffer), nullptr);
        EXPECT_EQ(elements(evt.buffer.start)[1].second, text_of(evt.metadata));
        vorn_event_destroy(&evt);
    }
}

// The X-Trace text read back from the document (the exit event's response
// header is copied from it): the event's own text, of either op id length,
// and none once the document is gone.
TEST(Event, XTraceIsReadBackFromTheDocument) {
    vorn_metadata_t long_ops = random_metadata(0x01);
    vorn_metadata_t short_ops = long_ops;
    short_ops.op_len = 4;
    for (const vorn_metadata_t *parent : {&long_ops, &short_ops}) {
        vorn_event_t evt;
        ASSERT_EQ(vorn_event_init(&evt, parent, nullptr), 0);
        ASSERT_EQ(vorn_event_add_info(&evt, "Label", "entry"), 0);
        size_t len = 0;
        // The text is read from the document, and its length is returned through len.
        const char *text = vorn_event_xtrace(&evt, &len);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(std::string(text, len), text_of(evt.metadata));
        vorn_event_destroy(&evt);
        // After destroy there is no document, so null and a zero length are returned.
        EXPECT_EQ(vorn_event_xtrace(&evt, &len), nullptr);
        EXPECT_EQ(len, 0u);
    }
}

TEST(EventDeathTest, EdgeOfAnOverlongOpIdStopsTheProcess) {
    vorn_metadata_t parent = random_metadata();
    vorn_event_t evt;
    ASSERT_EQ(vorn_event_init(&evt, &parent, nullptr), 0);
    // 32 bytes of op id exceed the space an edge allows, so add_edge asserts instead of writing.
    evt.metadata.op_len = 32;
    EXPECT_DEATH(vorn_event_add_edge(&evt, &parent), "evt_md->op_len <= kOpArea");
    vorn_event_destroy(&evt);
}

TEST(Event, RumDigestIsSha1OfRumAndTheData) {
    unsigned char digest[20];
    unsigned int len = 0;
    // The digest is 20 bytes, compared as lowercase hex.
    ASSERT_EQ(vorn_rum_create_digest("abc", 3, digest, &len), 0);
    ASSERT_EQ(len, 20u);
    char hex[41];
    for (int i = 0; i < 20; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    EXPECT_STREQ(hex, "1cdc644a65a59083f9dea200c2d18e4f297b47fa");
}

// A reporter that keeps a copy of every message.
struct Capture {
    static std::vector<std::string> messages;
    static int result;  // 0: accept everything
    // Each message is recorded, and the call returns its length unless result holds another return
    // code to pass through.
    static int send(void *, int, const char *data, size_t length) {
        messages.emplace_back(data, length);
        return result ? result : static_cast<int>(length);
    }
};
std::vector<std::string> Capture::messages;
int Capture::result = 0;
// capture_state only gives the reporter record a context pointer.
uint64_t capture_state = 0;
vorn_reporter_t capture_record;

// Initialises this process and replaces its reporter by the capture.
void install_capture() {
    // Init goes through the "null" reporter. That reporter is then destroyed, and capture_record
    // is registered in its place, so every send reaches Capture::send.
    vorn_init_options_t options = options_for("null");
    ASSERT_EQ(vorn_init(&options), 0);
    ASSERT_EQ(_vorn_destroy_reporter(nullptr), 0);
    capture_record = vorn_reporter_t{};
    capture_record.context = &capture_state;
    capture_record.send = Capture::send;
    ASSERT_EQ(_vorn_reporter_register(&capture_record), 0);
}

TEST(EventSend, CompletesTheEventAndAdvancesTheSender) {
    in_child([] {
        install_capture();
        vorn_metadata_t md = random_metadata();
        vorn_event_t evt;
        ASSERT_EQ(vorn_metadata_create_event(&md, &evt), 0);
        ASSERT_EQ(vorn_event_add_info(&evt, "Layer", "php"), 0);
        ASSERT_EQ(vorn_event_add_info(&evt, "Label", "entry"), 0);
        struct timeval before, after;
        gettimeofday(&before, nullptr);
        int rc = vorn_event_send(VORN_CHANNEL_EVENT, &evt, &md);
        gettimeofday(&after, nullptr);

        ASSERT_EQ(Capture::messages.size(), 1u);
        const std::string &sent = Capture::messages[0];
        // vorn_event_send returns what the reporter returned, here the number of bytes sent.
        EXPECT_EQ(rc, static_cast<int>(sent.size()));
        EXPECT_EQ(evt.buffer.start, nullptr) << "the reporter has the document's memory";
        // The caller's metadata now carries the sent event's op id, so the next event links to it.
        EXPECT_EQ(op_hex(md), op_hex(evt.metadata)) << "the sender now names the sent event";

        auto doc = elements(sent.data());
        // Send appends TID, Timestamp_u and Hostname after the caller's keys.
        std::vector<std::string> expected = {"_V",    "X-Trace", "Edge",        "Layer",
                                             "Label", "TID",     "Timestamp_u", "Hostname"};
        EXPECT_EQ(keys(sent.data()), expected);
        EXPECT_EQ(doc[5].second, std::to_string(vorn_kernel_thread_id()));
        long long stamp = std::stoll(doc[6].second);
        // The timestamp is in microseconds and must lie between the clock readings taken around
        // the send.
        EXPECT_GE(stamp, before.tv_sec * 1000000LL + before.tv_usec);
        EXPECT_LE(stamp, after.tv_sec * 1000000LL + after.tv_usec);
        EXPECT_EQ(doc[7].second, vorn_hostname);

        EXPECT_EQ(vorn_event_add_info(&evt, "late", "x"), -1) << "a sent document is finished";
        vorn_event_destroy(&evt);
    });
}

TEST(EventSend, RefusesDuplicatesAndOtherTasks) {
    in_child([] {
        install_capture();
        vorn_metadata_t md = random_metadata();
        vorn_event_t evt;
        ASSERT_EQ(vorn_event_init(&evt, &md, nullptr), 0);
        ASSERT_GT(vorn_event_send(VORN_CHANNEL_EVENT, &evt, &md), 0) << "task ids match, op ids differ";
        // The same event again: md now holds the event's own op id, so the send counts as a
        // duplicate and is refused.
        EXPECT_EQ(vorn_event_send(VORN_CHANNEL_EVENT, &evt, &md), -1) << "same op id as the metadata now";
        vorn_event_destroy(&evt);

        vorn_metadata_t stranger = random_metadata();
        vorn_metadata_t before = stranger;
        ASSERT_EQ(vorn_event_init(&evt, &md, nullptr), 0);
        EXPECT_EQ(vorn_event_send(VORN_CHANNEL_EVENT, &evt, &stranger), -1);
        // A refused send leaves the other task's metadata untouched and sends nothing.
        EXPECT_EQ(std::memcmp(&stranger, &before, sizeof(before)), 0);
        EXPECT_EQ(Capture::messages.size(), 1u);
        vorn_event_destroy(&evt);

        // Near misses: one byte of the task id apart anywhere in it is
        // another task; one byte of the op id apart is another op.
        for (size_t at : {size_t{0}, size_t{8}, size_t{15}, size_t{16}, size_t{19}}) {
            vorn_metadata_t near = md;
            near.ids[at] ^= 0x01;
            ASSERT_EQ(vorn_event_init(&evt, &md, nullptr), 0);
            EXPECT_EQ(vorn_event_send(VORN_CHANNEL_EVENT, &evt, &near), -1) << "task byte " << at;
            vorn_event_destroy(&evt);
        }
        for (size_t at : {size_t{0}, size_t{7}}) {
            vorn_metadata_t sender = md;
            ASSERT_EQ(vorn_event_init(&evt, &sender, nullptr), 0);
            // The sender first takes the event's op id, so the flipped byte is the only difference
            // and the send is allowed.
            std::memcpy(sender.ids + VORN_MAX_TASK_ID_LEN, evt.metadata.ids + VORN_MAX_TASK_ID_LEN, VORN_MAX_OP_ID_LEN);
            sender.ids[VORN_MAX_TASK_ID_LEN + at] ^= 0x01;
            EXPECT_GT(vorn_event_send(VORN_CHANNEL_EVENT, &evt, &sender), 0) << "op byte " << at;
            vorn_event_destroy(&evt);
        }
        // One message from the first send and one from each of the two op-byte cases.
        EXPECT_EQ(Capture::messages.size(), 3u);
    });
}

TEST(EventSend, InvalidMetadataSendsNothing) {
    in_child([] {
        install_capture();
        vorn_metadata_t invalid;
        vorn_metadata_init(&invalid);
        vorn_event_t evt;
        ASSERT_EQ(vorn_event_init(&evt, &invalid, nullptr), 0);
        // Invalid metadata gives 0 and reaches no reporter.
        EXPECT_EQ(vorn_event_send(VORN_CHANNEL_EVENT, &evt, &invalid), 0);
        EXPECT_TRUE(Capture::messages.empty());
        // A missing event or missing metadata is reported with its own code.
        EXPECT_EQ(vorn_event_send(VORN_CHANNEL_EVENT, nullptr, &invalid), VORN_SEND_MISSING_PARAMS);
        EXPECT_EQ(vorn_event_send(VORN_CHANNEL_EVENT, &evt, nullptr), VORN_SEND_MISSING_PARAMS);
        vorn_event_destroy(&evt);
    });
}

TEST(EventSend, ReporterFailuresPassThroughAfterTheSenderAdvanced) {
    in_child([] {
        install_capture();
        Capture::result = -7;
        vorn_metadata_t md = random_metadata();
        vorn_event_t evt;
        ASSERT_EQ(vorn_event_init(&evt, &md, nullptr), 0);
        LogCapture log;
        EXPECT_EQ(vorn_event_send(VORN_CHANNEL_STATUS, &evt, &md), -7);
        // The sender advances before the reporter is called, so it still names the event after the
        // reporter failed with -7.
        EXPECT_EQ(op_hex(md), op_hex(evt.metadata));
        EXPECT_TRUE(log.contains("Send failed - reporter returned -7")) << log.all();
        vorn_event_destroy(&evt);

        // A registered reporter without a send function gives VORN_SEND_REPORTER_NOT_INIT.
        capture_record.send = nullptr;
        ASSERT_EQ(vorn_event_init(&evt, &md, nullptr), 0);
        EXPECT_EQ(vorn_event_send(VORN_CHANNEL_EVENT, &evt, &md), VORN_SEND_REPORTER_NOT_INIT);
        vorn_event_destroy(&evt);
    });
}

TEST(EventSend, WithoutAReporterFails) {
    in_child([] {
        // A failed initialisation leaves this process without a reporter.
        ASSERT_EQ(vorn_init_reporter("none-such", nullptr), VORN_INIT_UNKNOWN_REPORTER);
        vorn_metadata_t md = random_metadata();
        vorn_event_t evt;
        ASSERT_EQ(vorn_event_init(&evt, &md, nullptr), 0);
        // Without any reporter the send fails with VORN_SEND_NO_REPORTER.
        EXPECT_EQ(vorn_event_send(VORN_CHANNEL_EVENT, &evt, &md), VORN_SEND_NO_REPORTER);
        vorn_event_destroy(&evt);
    });
}

}  // namespace
