// A request's profiling events as folded stacks and as a flame graph.
//
// The profiler sends, per request, an entry event, one "info" event per
// distinct sample carrying only the frames new since the sample before it
// ("NewFrames", innermost first, after dropping "FramesExited" inner frames
// of the previous stack), and an exit event. The event after a sample lists
// in "SnapshotsOmitted" the ticks that repeated that sample's stack. A
// sample weighs its own tick plus those.
#ifndef CORVATIDE_DUMP_PROFILE_H
#define CORVATIDE_DUMP_PROFILE_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace corvatide::dump {

// Folded stack ("outer;inner") -> samples it stood for; std::map keeps the
// lines in the sorted order flame-graph tools expect.
using FoldedStacks = std::map<std::string, uint64_t>;

class ProfileFolder {
  public:
    // One complete, valid BSON document (events other than profiling ones
    // are ignored).
    void add_document(const uint8_t *data, size_t len);
    const FoldedStacks &stacks() const { return stacks_; }

  private:
    std::vector<std::string> stack_;  // innermost first
    std::string last_;                // the previous sample's folded stack; empty when none
    FoldedStacks stacks_;
};

// "frame;frame count" lines.
std::string folded_text(const FoldedStacks &stacks);

// A self-contained SVG flame graph (no scripts or outside references).
std::string flame_graph_svg(const FoldedStacks &stacks, const std::string &title);

}  // namespace corvatide::dump

#endif
