#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "vorn/reporter.h"
#include "vorn/span.h"

namespace {

// A reporter that records what it is handed. Registered as the current
// reporter for each test and destroyed afterwards.
struct FakeReporter {
    int span_ready = 1;
    int within_limit = 1;
    std::vector<std::string> limit_checks;  // service|name
    std::vector<std::string> spans;         // service|name|duration
    std::vector<std::string> http_spans;    // service|name|duration|status|method|error
    std::vector<std::string> metrics;       // name|value|count|host|service|summary|tags
};

FakeReporter *fake(void *context) {
    return static_cast<FakeReporter *>(context);
}

vorn_reporter_t make_reporter(FakeReporter *f) {
    vorn_reporter_t r{};
    r.context = f;
    r.span_ready = [](void *c) { return fake(c)->span_ready; };
    r.is_within_limit = [](void *c, const char *service, const char *name) {
        fake(c)->limit_checks.push_back(std::string(service ? service : "(none)") + "|" + name);
        return fake(c)->within_limit;
    };
    r.send_span = [](void *c, const char *service, const char *name, long duration) {
        fake(c)->spans.push_back(std::string(service) + "|" + name + "|" + std::to_string(duration));
        return 0;
    };
    r.send_http_span = [](void *c, const char *service, const char *name, long duration, int status, const char *method,
                          int has_error) {
        fake(c)->http_spans.push_back(std::string(service) + "|" + name + "|" + std::to_string(duration) + "|" +
                                      std::to_string(status) + "|" + method + "|" + std::to_string(has_error));
        return 0;
    };
    r.add_custom_metric = [](void *c, const char *name, double value, int count, int host_tag, const char *service,
                             int summary, const vorn_metric_tag *tags, size_t tag_count) {
        std::string s = std::string(name) + "|" + std::to_string(value) + "|" + std::to_string(count) + "|" +
                        std::to_string(host_tag) + "|" + service + "|" + std::to_string(summary);
        for (size_t i = 0; i < tag_count; ++i) s += std::string("|") + tags[i].key + "=" + tags[i].value;
        fake(c)->metrics.push_back(s);
        return 7;
    };
    r.get_profiling_interval = [](void *) { return 20; };
    return r;
}

vorn_span_params_t params() {
    vorn_span_params_t p{};
    p.version = 2;
    p.service = "svc";
    p.duration = 1234;
    p.status = 200;
    p.method = "GET";
    p.record_metrics = 1;
    return p;
}

class Span : public ::testing::Test {
  protected:
    void SetUp() override {
        reporter_ = make_reporter(&fake_);
        // Tests run before these in the same process may have left the
        // library's own reporter registered; these tests answer with theirs.
        if (vorn_reporter_current()) {
            ASSERT_EQ(0, _vorn_destroy_reporter(nullptr));
        }
        ASSERT_EQ(0, _vorn_reporter_register(&reporter_));
    }
    void TearDown() override {
        if (vorn_reporter_current() == &reporter_) _vorn_destroy_reporter(&reporter_);
    }

    std::string name(const vorn_span_params_t &p, uint16_t size = 256) {
        std::vector<char> buf(size, '#');
        int rc = vorn_span_get_transaction_name(&reporter_, &fake_, buf.data(), size, &p);
        EXPECT_EQ('\0', buf[size - 1]);
        EXPECT_EQ(static_cast<int>(std::strlen(buf.data())), rc);
        return buf.data();
    }

    FakeReporter fake_;
    vorn_reporter_t reporter_;
};

TEST_F(Span, NamesFromUrlDomainAndExplicitName) {
    struct {
        const char *domain, *transaction, *url, *expected;
    } table[] = {
        {nullptr, nullptr, "/users/42/edit?x=1", "/users/42"},
        {nullptr, nullptr, "/search?q=a", "/search"},
        {nullptr, nullptr, "https://example.test/a/b", "/a/b"},
        {nullptr, nullptr, "http://example.test:8080/a/b/c", "/a/b"},
        {nullptr, nullptr, "/", "/"},
        {"D", nullptr, "/cart", "D/cart"},
        {"D", "checkout", nullptr, "D/checkout"},
        {"D", "checkout", "/ignored/url", "D/checkout"},
        {nullptr, "checkout", "/ignored", "checkout"},
        {nullptr, nullptr, "/a?b/c", "/a/c"},
        {nullptr, nullptr, "/#frag", "/"},
        {nullptr, nullptr, "/x#frag/y", "/x/y"},
        {nullptr, nullptr, "/x?q#frag", "/x"},
        {nullptr, nullptr, "app/list/all", "/list/all"},
        {nullptr, nullptr, "//a//b//", "/a/b"},
        {nullptr, nullptr, "https:", "/"},
        {nullptr, nullptr, "host-only", "/"},
        {nullptr, nullptr, "/?only-query", "/"},
        {"D", nullptr, "/", "D/"},
        {"D", nullptr, nullptr, "D/"},
        {nullptr, nullptr, nullptr, "unknown"},
        {"", "", "", "unknown"},
    };
    for (const auto &row : table) {
        vorn_span_params_t p = params();
        p.domain = row.domain;
        p.transaction = row.transaction;
        p.url = row.url;
        EXPECT_EQ(row.expected, name(p)) << (row.url ? row.url : "(no url)");
    }
}

TEST_F(Span, LongNamesAreCutToTheRoom) {
    vorn_span_params_t p = params();
    std::string long_name(300, 'n');
    p.transaction = long_name.c_str();
    EXPECT_EQ(std::string(255, 'n'), name(p, 256));
    EXPECT_EQ(std::string(255, 'n'), name(p, 65535));
    EXPECT_EQ("nnnnnnn", name(p, 8));
    EXPECT_EQ("", name(p, 1));

    p.transaction = nullptr;
    p.domain = "example.test";
    p.url = "/abc/def";
    EXPECT_EQ("example.te", name(p, 11));
    EXPECT_EQ("example.test", name(p, 13));
    EXPECT_EQ("example.test/", name(p, 14));
    EXPECT_EQ("example.test/ab", name(p, 16));
    p.domain = nullptr;
    EXPECT_EQ("unk", name(params(), 4));
}

TEST_F(Span, NameOverTheLimitIsOther) {
    fake_.within_limit = 0;
    vorn_span_params_t p = params();
    std::string long_name(300, 'n');
    p.transaction = long_name.c_str();
    EXPECT_EQ("other", name(p));
    ASSERT_EQ(1u, fake_.limit_checks.size());
    EXPECT_EQ("svc|" + std::string(255, 'n'), fake_.limit_checks[0]);
    EXPECT_EQ("ot", name(p, 3));

    // Without a name to limit, "unknown" is kept.
    EXPECT_EQ("unknown", name(params()));
    EXPECT_EQ(2u, fake_.limit_checks.size());
}

TEST_F(Span, InvalidArguments) {
    char buf[16] = "untouched";
    vorn_span_params_t p = params();
    EXPECT_EQ(-1, vorn_span_get_transaction_name(&reporter_, &fake_, buf, sizeof buf, nullptr));
    EXPECT_EQ(-2, vorn_span_get_transaction_name(&reporter_, &fake_, nullptr, sizeof buf, &p));
    EXPECT_EQ(-2, vorn_span_get_transaction_name(&reporter_, &fake_, buf, 0, &p));
    for (int version : {0, 3}) {
        p.version = version;
        EXPECT_EQ(-3, vorn_span_get_transaction_name(&reporter_, &fake_, buf, sizeof buf, &p));
    }
    EXPECT_STREQ("untouched", buf);
    EXPECT_TRUE(fake_.spans.empty());
}

TEST_F(Span, SpanAndHttpSpanReachTheReporter) {
    char buf[256];
    vorn_span_params_t p = params();
    p.url = "/cart/add";
    EXPECT_EQ(9, vorn_span(buf, sizeof buf, &p));
    p.status = 503;
    p.method = "POST";
    p.has_error = 1;
    EXPECT_EQ(9, vorn_http_span(buf, sizeof buf, &p));
    EXPECT_EQ(std::vector<std::string>{"svc|/cart/add|1234"}, fake_.spans);
    EXPECT_EQ(std::vector<std::string>{"svc|/cart/add|1234|503|POST|1"}, fake_.http_spans);
}

TEST_F(Span, RecordMetricsZeroOnlyDerivesTheName) {
    char buf[256];
    vorn_span_params_t p = params();
    p.transaction = "checkout";
    p.record_metrics = 0;
    EXPECT_EQ(8, vorn_span(buf, sizeof buf, &p));
    EXPECT_EQ(8, vorn_http_span(buf, sizeof buf, &p));
    EXPECT_STREQ("checkout", buf);
    EXPECT_TRUE(fake_.spans.empty());
    EXPECT_TRUE(fake_.http_spans.empty());

    // Version 1 knows no such field: its spans are always sent.
    p.version = 1;
    EXPECT_EQ(8, vorn_span(buf, sizeof buf, &p));
    EXPECT_EQ(1u, fake_.spans.size());
}

TEST_F(Span, BadParamsSendNothing) {
    char buf[256];
    vorn_span_params_t p = params();
    p.version = 3;
    EXPECT_EQ(-3, vorn_span(buf, sizeof buf, &p));
    EXPECT_EQ(-1, vorn_http_span(buf, sizeof buf, nullptr));
    EXPECT_TRUE(fake_.spans.empty());
    EXPECT_TRUE(fake_.http_spans.empty());
}

TEST_F(Span, ReporterNotReady) {
    fake_.span_ready = 0;
    char buf[256];
    vorn_span_params_t p = params();
    EXPECT_EQ(-5, vorn_span(buf, sizeof buf, &p));
    EXPECT_EQ(-5, vorn_http_span(buf, sizeof buf, &p));
    EXPECT_EQ(-1, vorn_get_profiling_interval());
    EXPECT_TRUE(fake_.spans.empty());
}

TEST_F(Span, WithoutReporter) {
    ASSERT_EQ(0, _vorn_destroy_reporter(&reporter_));
    ASSERT_EQ(nullptr, vorn_reporter_current());
    char buf[256];
    vorn_span_params_t p = params();
    EXPECT_EQ(-4, vorn_span(buf, sizeof buf, &p));
    EXPECT_EQ(-4, vorn_http_span(buf, sizeof buf, &p));
    EXPECT_EQ(-1, vorn_get_profiling_interval());
    EXPECT_EQ(0, vorn_custom_metric_summary("m", 1.5, 1, 0, "svc", nullptr, 0));
    EXPECT_EQ(0, vorn_custom_metric_increment("m", 1, 0, "svc", nullptr, 0));
}

TEST_F(Span, CustomMetricsAndProfilingInterval) {
    vorn_metric_tag tags[] = {{"region", "eu"}, {"tier", "web"}};
    EXPECT_EQ(7, vorn_custom_metric_summary("latency", 2.5, 3, 1, "svc", tags, 2));
    EXPECT_EQ(7, vorn_custom_metric_increment("hits", 4, 0, "svc", nullptr, 0));
    ASSERT_EQ(2u, fake_.metrics.size());
    EXPECT_EQ("latency|2.500000|3|1|svc|1|region=eu|tier=web", fake_.metrics[0]);
    EXPECT_EQ("hits|0.000000|4|0|svc|0", fake_.metrics[1]);
    EXPECT_EQ(20, vorn_get_profiling_interval());
    // A value that is no number would spoil the interval's sum for every call.
    for (double value : {std::nan(""), HUGE_VAL, -HUGE_VAL})
        EXPECT_EQ(0, vorn_custom_metric_summary("latency", value, 1, 1, "svc", tags, 2)) << value;
    EXPECT_EQ(2u, fake_.metrics.size());
}

}  // namespace

namespace {

// Whatever the inputs and the size, nothing is written past the buffer, the
// name is terminated and at most 255 characters long.
TEST_F(Span, WritesStayInsideTheBuffer) {
    const std::string long_text(400, 'x');
    const char *texts[] = {nullptr,          "", "/", "?", "#", "/a?b/c", "https://h/p/q/r", "http:", "a/b", "//",
                           long_text.c_str()};
    const uint16_t sizes[] = {1, 2, 3, 7, 64, 255, 256, 257, 300, 65535};
    for (int within : {0, 1}) {
        fake_.within_limit = within;
        for (const char *domain : texts)
            for (const char *transaction : texts)
                for (const char *url : texts)
                    for (uint16_t size : sizes) {
                        vorn_span_params_t p = params();
                        p.domain = domain;
                        p.transaction = transaction;
                        p.url = url;
                        std::vector<char> buf(size + 64u, '#');
                        int rc = vorn_span_get_transaction_name(&reporter_, &fake_, buf.data(), size, &p);
                        ASSERT_GE(rc, 0);
                        ASSERT_LE(rc, 255);
                        ASSERT_LT(rc, static_cast<int>(size));
                        ASSERT_EQ('\0', buf[rc]);
                        ASSERT_EQ('\0', buf[size - 1u]);
                        for (size_t i = size; i < buf.size(); ++i) ASSERT_EQ('#', buf[i]) << "size " << size;
                    }
    }
}

}  // namespace
