// The generated collector code against the wire format: field ids and
// types, the messages a client sends, and how it reads odd replies.
#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

#include <thrift/TApplicationException.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "Collector.h"

namespace wire = ::collector::thrift;
using apache::thrift::TApplicationException;
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TType;
using apache::thrift::transport::TMemoryBuffer;
using namespace apache::thrift::protocol;

namespace {

using Fields = std::vector<std::pair<int16_t, TType>>;

// The top-level (id, type) pairs that `value` writes.
template <typename T>
Fields written_fields(const T &value) {
    // The value is written into memory and read back through the same protocol object.
    auto buffer = std::make_shared<TMemoryBuffer>();
    TBinaryProtocol proto(buffer);
    value.write(&proto);
    Fields fields;
    std::string name;
    // The value is read back as one struct, taking field headers until the stop marker.
    proto.readStructBegin(name);
    for (;;) {
        TType type;
        int16_t id;
        proto.readFieldBegin(name, type, id);
        if (type == T_STOP) break;
        fields.emplace_back(id, type);
        // Skip reads past a value of any type, nested containers included, so the next header is
        // read from the right place.
        proto.skip(type);
        proto.readFieldEnd();
    }
    return fields;
}

// Even default-constructed values write every field listed here, so each list shows the full set
// of ids and types.
TEST(CollectorIdl, StructuresWriteEveryFieldWithItsIdAndType) {
    EXPECT_EQ((Fields{{1, T_STRING},
                      {2, T_LIST},
                      {3, T_STRING},
                      {4, T_I32},
                      {5, T_STRING},
                      {6, T_STRING},
                      {7, T_STRING},
                      {8, T_LIST},
                      {9, T_STRING},
                      {10, T_STRING}}),
              written_fields(wire::HostID()));
    // VornSetting writes no field 6; a later reply puts a field 6 in it, and that field is
    // skipped.
    EXPECT_EQ((Fields{{1, T_I32}, {2, T_STRING}, {3, T_I64}, {4, T_I64}, {5, T_STRING}, {7, T_MAP}, {8, T_I64}}),
              written_fields(wire::VornSetting()));
    EXPECT_EQ((Fields{{1, T_I32}, {2, T_STRING}, {3, T_LIST}}), written_fields(wire::SettingsResult()));
    EXPECT_EQ((Fields{{1, T_I32}, {2, T_STRING}}), written_fields(wire::ResultMessage()));

    // All three post calls write the same argument ids and types.
    const Fields post = {{1, T_STRING}, {2, T_LIST}, {3, T_I32}, {4, T_STRUCT}};
    EXPECT_EQ(post, written_fields(wire::Collector_postEvents_args()));
    EXPECT_EQ(post, written_fields(wire::Collector_postMetrics_args()));
    EXPECT_EQ(post, written_fields(wire::Collector_postStatus_args()));
    EXPECT_EQ((Fields{{1, T_STRING}}), written_fields(wire::Collector_ping_args()));
    EXPECT_EQ((Fields{{1, T_STRING}, {2, T_STRUCT}, {3, T_STRING}}),
              written_fields(wire::Collector_getSettings_args()));
}

TEST(CollectorIdl, EnumerationValues) {
    EXPECT_EQ(0, wire::ResultCode::OK);
    EXPECT_EQ(1, wire::ResultCode::TRY_LATER);
    EXPECT_EQ(2, wire::ResultCode::INVALID_API_KEY);
    EXPECT_EQ(3, wire::ResultCode::LIMIT_EXCEEDED);
    EXPECT_EQ(4, wire::ResultCode::REDIRECT);
    EXPECT_EQ(1, wire::EncodingType::BSON);
    EXPECT_EQ(2, wire::EncodingType::PROTOBUF);
    EXPECT_EQ(2, wire::VornSettingType::DEFAULT_SAMPLE_RATE);
    EXPECT_EQ(3, wire::VornSettingType::LAYER_SAMPLE_RATE);
    EXPECT_EQ(4, wire::VornSettingType::LAYER_APP_SAMPLE_RATE);
    EXPECT_EQ(5, wire::VornSettingType::LAYER_HTTPHOST_SAMPLE_RATE);
    EXPECT_EQ(6, wire::VornSettingType::CONFIG_STRING);
    EXPECT_EQ(7, wire::VornSettingType::CONFIG_INT);
}

// A client reading replies from `in` and writing calls to `out`.
struct Wired {
    // The client reads replies from in and writes its calls into out.
    std::shared_ptr<TMemoryBuffer> in = std::make_shared<TMemoryBuffer>();
    std::shared_ptr<TMemoryBuffer> out = std::make_shared<TMemoryBuffer>();
    // The reply protocol writes into in, the same buffer the client's input protocol reads, so
    // queued replies are what the recv calls see.
    TBinaryProtocol reply{in};
    wire::CollectorClient client{std::make_shared<TBinaryProtocol>(in), std::make_shared<TBinaryProtocol>(out)};

    // Queues a reply message whose body is written by `body` (fields only).
    void queue_reply(const std::string &method, TMessageType type, const std::function<void()> &body) {
        // The reply uses sequence id 7 while the client sends 0, and the recv calls in these tests
        // still accept it.
        reply.writeMessageBegin(method, type, 7);
        reply.writeStructBegin("reply");
        body();
        reply.writeFieldStop();
        reply.writeStructEnd();
        reply.writeMessageEnd();
    }
    // Field 0 holding a ResultMessage with the given fields.
    void success(const std::function<void()> &fields) {
        reply.writeFieldBegin("success", T_STRUCT, 0);
        reply.writeStructBegin("ResultMessage");
        fields();
        reply.writeFieldStop();
        reply.writeStructEnd();
        reply.writeFieldEnd();
    }
};

TEST(CollectorIdl, ClientSendsNamedCallsWithSequenceZero) {
    Wired w;
    wire::HostID id;
    w.client.send_postEvents("k", {"a"}, wire::EncodingType::BSON, id);
    w.client.send_postMetrics("k", {}, wire::EncodingType::BSON, id);
    w.client.send_postStatus("k", {}, wire::EncodingType::BSON, id);
    w.client.send_ping("k");
    // The third argument goes through as a string.
    w.client.send_getSettings("k", id, "2");
    TBinaryProtocol sent(w.out);
    for (const char *expected : {"postEvents", "postMetrics", "postStatus", "ping", "getSettings"}) {
        std::string name;
        TMessageType type;
        int32_t seq = -1;
        sent.readMessageBegin(name, type, seq);
        EXPECT_EQ(expected, name);
        EXPECT_EQ(T_CALL, type);
        // Every call is sent with sequence id 0.
        EXPECT_EQ(0, seq);
        // Each argument struct is skipped whole so the next message header can be read.
        sent.skip(T_STRUCT);
        sent.readMessageEnd();
    }
}

TEST(CollectorIdl, RepliesAreReadLeniently) {
    Wired w;
    wire::ResultMessage r;

    // No field 1: result stays 0 (OK). A code we do not know passes through.
    w.queue_reply("ping", T_REPLY, [&] { w.success([] {}); });
    // Starting values are set beforehand so the test can tell whether the empty reply wrote
    // anything.
    r.result = 3;
    r.__isset.result = false;
    w.client.recv_ping(r);
    // Because field 1 was absent, result is not marked as set.
    EXPECT_FALSE(r.__isset.result);
    w.queue_reply("ping", T_REPLY, [&] {
        w.success([&] {
            w.reply.writeFieldBegin("result", T_I32, 1);
            w.reply.writeI32(9);
            w.reply.writeFieldEnd();
            // A field id the struct does not define is skipped without any error.
            w.reply.writeFieldBegin("unknown", T_STRING, 12);  // skipped
            w.reply.writeString(std::string("x"));
            w.reply.writeFieldEnd();
        });
    });
    w.client.recv_ping(r);
    // 9 is not a ResultCode value, but it is stored as it came.
    EXPECT_EQ(9, r.result);

    // No field 0: the call fails with its missing-result message.
    const struct {
        const char *method;
        TMessageType type;
        TApplicationException::TApplicationExceptionType kind;
        const char *text;
    } failures[] = {
        {"ping", T_REPLY, TApplicationException::MISSING_RESULT, "ping failed: unknown result"},
        {"ping", T_ONEWAY, TApplicationException::INVALID_MESSAGE_TYPE, nullptr},
        {"pong", T_REPLY, TApplicationException::WRONG_METHOD_NAME, nullptr},
    };
    for (const auto &f : failures) {
        SCOPED_TRACE(f.method);
        // The empty body has no field 0, so there is no result to return.
        w.queue_reply(f.method, f.type, [] {});
        try {
            w.client.recv_ping(r);
            ADD_FAILURE() << "no exception";
        } catch (const TApplicationException &e) {
            EXPECT_EQ(f.kind, e.getType());
            if (f.text) {
                EXPECT_STREQ(f.text, e.what());
            }
        }
    }

    // getSettings: an empty list is valid; a setting's field 6 is skipped and
    // binary arguments keep their zero bytes.
    w.queue_reply("getSettings", T_REPLY, [&] {
        w.reply.writeFieldBegin("success", T_STRUCT, 0);
        w.reply.writeStructBegin("SettingsResult");
        w.reply.writeFieldBegin("settings", T_LIST, 3);
        w.reply.writeListBegin(T_STRUCT, 1);
        w.reply.writeStructBegin("VornSetting");
        // Field 6 is read and skipped.
        w.reply.writeFieldBegin("six", T_I64, 6);
        w.reply.writeI64(66);
        w.reply.writeFieldEnd();
        w.reply.writeFieldBegin("arguments", T_MAP, 7);
        w.reply.writeMapBegin(T_STRING, T_STRING, 1);
        w.reply.writeString(std::string("SignatureKey"));
        // Written as binary with length 3, so the zero byte in the middle is kept.
        w.reply.writeBinary(std::string("a\0b", 3));
        w.reply.writeMapEnd();
        w.reply.writeFieldEnd();
        w.reply.writeFieldStop();
        w.reply.writeStructEnd();
        w.reply.writeListEnd();
        w.reply.writeFieldEnd();
        w.reply.writeFieldStop();
        w.reply.writeStructEnd();
        w.reply.writeFieldEnd();
    });
    wire::SettingsResult s;
    w.client.recv_getSettings(s);
    ASSERT_EQ(1u, s.settings.size());
    EXPECT_EQ(std::string("a\0b", 3), s.settings[0].arguments.at("SignatureKey"));
    // No field 1 was sent, so type is 0.
    EXPECT_EQ(0, s.settings[0].type);
}

}  // namespace
