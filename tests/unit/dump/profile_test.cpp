// Folded stacks and the flame graph of profiling events, against a fixture
// whose weights are worked out by hand.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "dump/bson_bytes.h"
#include "dump/profile.h"
#include "support/temp_dir.h"

using bson_bytes::Bytes;
using bson_bytes::Doc;

namespace {

Doc frame(const char *function, const char *cls = nullptr) {
    Doc d;
    if (cls) d.str("C", cls);
    if (function) d.str("M", function);
    d.str("F", "/app/index.php").i32("L", 3);
    return d;
}

Doc omitted(int n) {
    Doc d;
    for (int k = 1; k <= n; k++) d.i64(std::to_string(k), 1000 + k);
    return d;
}

Doc event(const char *label) {
    Doc d;
    d.str("_V", "1").str("Label", label).str("Spec", "profiling");
    return d;
}

// Two requests. The first: {main} > a > b for one tick and two omitted
// repeats (3), then b exits and c enters for one tick and one omitted
// repeat listed by the exit (2). The second: {main} > Job::run once (1).
// A trace event between them is not a profiling event.
Bytes fixture() {
    Bytes all;
    auto add = [&](const Doc &d) {
        Bytes b = d.bytes();
        all.insert(all.end(), b.begin(), b.end());
    };
    add(event("entry").i64("Interval", 20));
    add(event("info")
            .i64("FramesExited", 0)
            .arr("NewFrames", Doc().doc("0", frame("b")).doc("1", frame("a")).doc("2", frame(nullptr))));
    add(event("info")
            .i64("FramesExited", 1)
            .arr("SnapshotsOmitted", omitted(2))
            .arr("NewFrames", Doc().doc("0", frame("c"))));
    add(event("exit").arr("SnapshotsOmitted", omitted(1)));
    add(Doc().str("_V", "1").str("Layer", "PHP").str("Label", "entry"));
    add(event("entry").i64("Interval", 20));
    add(event("info")
            .i64("FramesExited", 0)
            .arr("NewFrames", Doc().doc("0", frame("run", "Job")).doc("1", frame(nullptr))));
    add(event("exit"));
    return all;
}

constexpr const char *kFolded =
    "{main};Job::run 1\n"
    "{main};a;b 3\n"
    "{main};a;c 2\n";

std::string run(const std::string &command) {
    std::string out;
    std::FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
    EXPECT_EQ(pclose(pipe), 0) << command;
    return out;
}

}  // namespace

TEST(ProfileFolding, WeighsEachStackByItsOwnAndItsOmittedTicks) {
    Bytes bytes = fixture();
    corvatide::dump::ProfileFolder folder;
    for (size_t at = 0; at < bytes.size();) {
        size_t size = bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | size_t(bytes[at + 3]) << 24;
        folder.add_document(&bytes[at], size);
        at += size;
    }
    EXPECT_EQ(corvatide::dump::folded_text(folder.stacks()), kFolded);
}

TEST(ProfileFolding, TheToolPrintsFoldedStacksAndDrawsTheFlameGraph) {
    TempDir dir;
    std::string events = dir.path() + "/events.bson", svg_path = dir.path() + "/profile.svg";
    Bytes bytes = fixture();
    std::ofstream(events, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), bytes.size());
    const std::string tool = CORVATIDE_BINARY_DIR "/tools/dump/corvatide-dump";
    EXPECT_EQ(run(tool + " --folded " + events), kFolded);

    run(tool + " --flamegraph " + svg_path + " " + events);
    std::ifstream in(svg_path);
    std::string svg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(svg.rfind("<?xml", 0), 0u);
    for (const char *title :
         {"{main} (6 samples)", "a (5 samples)", "b (3 samples)", "c (2 samples)", "Job::run (1 samples)"}) {
        EXPECT_NE(svg.find(std::string("<title>") + title + "</title>"), std::string::npos) << title << "\n" << svg;
    }
    EXPECT_EQ(svg.find("<script"), std::string::npos);
    // Well-formed XML, as a browser needs it.
    EXPECT_EQ(run("/usr/bin/python3 -c 'import sys, xml.dom.minidom; xml.dom.minidom.parse(sys.argv[1])' " + svg_path +
                  " && echo ok"),
              "ok\n");
}
