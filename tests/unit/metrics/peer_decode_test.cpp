/* Our encoding, decoded by another HdrHistogram implementation
 * (hdr-histogram-js, installed into the build tree at build time). */
#include "metrics/hdr_histogram.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using corvatide::HdrHistogram;

namespace {

// The highest trackable value of each histogram here: one hour in microseconds.
constexpr int64_t kHour = 3600000000;
// The build installs the peer here; installed.stamp marks a finished install and install.log keeps
// npm's output.
const std::string kPeerDir = CORVATIDE_BINARY_DIR "/node/histogram-peer";
const std::string kDecodeScript = CORVATIDE_SOURCE_DIR "/tests/unit/metrics/peer/decode.js";

/* What the peer reports about one histogram. */
struct PeerView {
    // Lines of the form "name value", keyed by name.
    std::map<std::string, std::string> fields;
    std::vector<std::pair<double, int64_t>> percentiles;
    std::vector<HdrHistogram::Bucket> buckets;
    // Throws through map::at if the peer printed no such field, and through stoll if the value is
    // not an integer.
    int64_t integer(const std::string &name) const { return std::stoll(fields.at(name)); }
};

bool fileExists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::string readFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

::testing::AssertionResult decodeWithPeer(const std::string &encoded, PeerView &view) {
    // Without the stamp, fails with npm's log instead of running node.
    if (!fileExists(kPeerDir + "/installed.stamp"))
        return ::testing::AssertionFailure()
               << "hdr-histogram-js is not installed in " << kPeerDir
               << " (the build installs it from npm; it needs the npm registry once). npm said:\n"
               << readFile(kPeerDir + "/install.log");
    // The encoded histogram goes to the script as one quoted argument. 2>&1 sends node's errors
    // into the output that is shown on failure.
    std::string command =
        "NODE_PATH='" + kPeerDir + "/node_modules' node '" + kDecodeScript + "' '" + encoded + "' 2>&1";
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) return ::testing::AssertionFailure() << "cannot run node";
    std::string output;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, n);
    // pclose gives node's exit status; anything but 0 fails with the output.
    int status = pclose(pipe);
    if (status != 0) return ::testing::AssertionFailure() << "node failed (" << status << "):\n" << output;

    std::istringstream lines(output);
    std::string line;
    // Reads "percentile p v", "bucket value count" or "name value" lines up to "end"; any text
    // after "end" is ignored.
    while (std::getline(lines, line) && line != "end") {
        std::istringstream words(line);
        std::string name;
        words >> name;
        if (name == "percentile") {
            double p;
            int64_t v;
            words >> p >> v;
            view.percentiles.emplace_back(p, v);
        } else if (name == "bucket") {
            HdrHistogram::Bucket b;
            words >> b.value >> b.count;
            view.buckets.push_back(b);
        } else {
            words >> view.fields[name];
        }
    }
    // Output that stops without "end" is a failure, not a partial view.
    if (line != "end") return ::testing::AssertionFailure() << "unexpected peer output:\n" << output;
    return ::testing::AssertionSuccess();
}

/* Values spread evenly on a log scale from 1 to the highest trackable value. */
void recordLogSpread(HdrHistogram &h, int n) {
    // Value i is round(exp(ln(kHour)·i/(n−1))). With n = 1000 the first value is exp(0) = 1 and
    // the last is kHour.
    for (int i = 0; i < n; ++i)
        h.recordValue(std::llround(std::exp(std::log(static_cast<double>(kHour)) * i / (n - 1))));
}

struct PeerCase {
    const char *name;
    int figures;
    void (*fill)(HdrHistogram &);
};

// Lets gtest print a case by its name.
void PrintTo(const PeerCase &c, std::ostream *os) {
    *os << c.name;
}

// Every non-empty case holds 1, or a multiple of 1000, values: then the
// percentiles' counts are whole numbers, where HdrHistogram_c's rounding
// and the Java family's (which the peer follows) agree.
const PeerCase kCases[] = {
    {"empty", 2, [](HdrHistogram &) {}},
    {"one value", 2, [](HdrHistogram &h) { h.recordValue(1234); }},
    {"zero", 2, [](HdrHistogram &h) { h.recordValue(0); }},
    {"log spread", 2, [](HdrHistogram &h) { recordLogSpread(h, 1000); }},
    {"log spread, precision 1", 1, [](HdrHistogram &h) { recordLogSpread(h, 1000); }},
    {"log spread, precision 5", 5, [](HdrHistogram &h) { recordLogSpread(h, 1000); }},
    {"at the highest trackable value", 3,
     [](HdrHistogram &h) {
         // 990 + 5 + 5 values keep the total at 1000.
         h.recordValues(kHour, 990);
         h.recordValues(0, 5);
         h.recordValues(1, 5);
     }},
    {"large counts", 2,
     [](HdrHistogram &h) {
         h.recordValues(100, 400000000000);  // counts that need long LEB128 words
         h.recordValues(250000, 600000000000);
     }},
    {"dense low values, precision 4", 4,
     [](HdrHistogram &h) {
         // 17 shares no factor with 3000, so the 2000 values 17v mod 3000 are all distinct and all
         // below 3000.
         for (int64_t v = 0; v < 2000; ++v) h.recordValue(v * 17 % 3000);
     }},
};

}  // namespace

class PeerDecode : public ::testing::TestWithParam<PeerCase> {};

// Encodes here, decodes with the peer, then compares what each side reports.
TEST_P(PeerDecode, PeerReadsWhatWeEncoded) {
    HdrHistogram h(kHour, GetParam().figures);
    GetParam().fill(h);
    PeerView peer;
    ASSERT_TRUE(decodeWithPeer(h.encode(), peer));

    EXPECT_EQ(GetParam().figures, peer.integer("significantFigures"));
    EXPECT_EQ(kHour, peer.integer("highestTrackableValue"));
    EXPECT_EQ(h.totalCount(), peer.integer("totalCount"));
    EXPECT_EQ(h.min(), peer.integer("min"));
    EXPECT_EQ(h.max(), peer.integer("max"));
    // The tolerance is relative, 1e-12 of the mean; in the empty case the mean is 0 and must match
    // exactly.
    EXPECT_NEAR(h.mean(), std::stod(peer.fields.at("mean")), std::fabs(h.mean()) * 1e-12);
    // Only the percentiles the peer printed are compared.
    for (const auto &pv : peer.percentiles)
        EXPECT_EQ(h.valueAtPercentile(pv.first), pv.second) << "percentile " << pv.first;

    // Buckets must agree in order, value and count.
    auto ours = h.recordedBuckets();
    ASSERT_EQ(ours.size(), peer.buckets.size());
    for (size_t i = 0; i < ours.size(); ++i) {
        EXPECT_EQ(ours[i].value, peer.buckets[i].value) << i;
        EXPECT_EQ(ours[i].count, peer.buckets[i].count) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Histograms, PeerDecode, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<PeerCase> &info) {
                             // Keeps only letters and digits, so "log spread, precision 1" becomes
                             // "logspreadprecision1".
                             std::string name;
                             for (const char *c = info.param.name; *c; ++c)
                                 if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                             return name;
                         });
