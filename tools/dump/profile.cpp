/*
 * Turns profiling events, each a BSON document already checked by the JSON decoder, into
 * folded-stack counts, and draws those counts as an SVG flame graph. add_document lists each
 * document's top-level elements with a small reader. It keeps the current stack, innermost first,
 * across calls, and credits each "info" sample plus the omitted repeats listed on the event after
 * it. An "entry" event clears that state, so documents must be added in the order they were sent.
 * flame_graph_svg rebuilds a tree from the folded keys and gives each frame a width in proportion
 * to its samples.
 */
#include "dump/profile.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace corvatide::dump {

namespace {

// Reads a document that the JSON decoder has already checked: every length
// is known to stay inside it.
struct Element {
    uint8_t type;
    std::string key;
    const uint8_t *value;
};

int32_t read32(const uint8_t *p) {
    return int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
}

// Low word first; going through uint32_t keeps the low half's sign from filling the high half.
int64_t read64(const uint8_t *p) {
    return int64_t(uint64_t(uint32_t(read32(p))) | uint64_t(uint32_t(read32(p + 4))) << 32);
}

// Bytes a value of this BSON type takes after its key, so elements can step to the next one.
// Strings count their int32 length prefix, while embedded documents and arrays store their whole
// size in their first four bytes. For example, the string "ab" stores length 3 and takes 4 + 3 = 7
// bytes.
size_t value_size(uint8_t type, const uint8_t *v) {
    switch (type) {
        case 0x01:
        case 0x09:
        case 0x11:
        case 0x12:
            return 8;
        case 0x02:
        case 0x0D:
        case 0x0E:
            return 4 + size_t(read32(v));
        case 0x03:
        case 0x04:
        case 0x0F:
            return size_t(read32(v));
        case 0x05:
            return 5 + size_t(read32(v));
        case 0x07:
            return 12;
        case 0x08:
            return 1;
        case 0x0A:
        case 0x06:
            return 0;
        case 0x0B: {
            size_t a = std::strlen(reinterpret_cast<const char *>(v)) + 1;
            return a + std::strlen(reinterpret_cast<const char *>(v + a)) + 1;
        }
        case 0x0C:
            return 4 + size_t(read32(v)) + 12;
        case 0x10:
            return 4;
        default:
            return 0;
    }
}

// The end pointer stops before the document's closing NUL, so the 5-byte empty document yields no
// elements. Each value points into doc, so doc must outlive the result.
std::vector<Element> elements(const uint8_t *doc) {
    std::vector<Element> out;
    const uint8_t *end = doc + read32(doc) - 1;
    for (const uint8_t *p = doc + 4; p < end;) {
        uint8_t type = *p++;
        std::string key(reinterpret_cast<const char *>(p));
        p += key.size() + 1;
        out.push_back({type, key, p});
        p += value_size(type, p);
    }
    return out;
}

const Element *find(const std::vector<Element> &doc, const char *key) {
    for (const Element &e : doc)
        if (e.key == key) return &e;
    return nullptr;
}

// The stored length includes the terminating NUL, hence the - 1. A missing or non-string element
// gives an empty string.
std::string text(const Element *e) {
    if (!e || e->type != 0x02) return std::string();
    return std::string(reinterpret_cast<const char *>(e->value + 4), size_t(read32(e->value)) - 1);
}

// Only int32 and int64 values are read; anything else counts as 0.
int64_t number(const Element *e) {
    if (!e) return 0;
    if (e->type == 0x10) return read32(e->value);
    if (e->type == 0x12) return read64(e->value);
    return 0;
}

std::string frame_name(const uint8_t *frame) {
    std::vector<Element> f = elements(frame);
    std::string function = text(find(f, "M"));
    if (function.empty()) return "{main}";
    std::string cls = text(find(f, "C"));
    return cls.empty() ? function : cls + "::" + function;
}

// The stack is kept innermost first, so it is walked backwards: {"b", "a"} becomes "a;b".
std::string join(const std::vector<std::string> &inner_first) {
    std::string out;
    for (auto it = inner_first.rbegin(); it != inner_first.rend(); ++it) {
        if (!out.empty()) out += ';';
        out += *it;
    }
    return out;
}

std::string escape_xml(const std::string &s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// total counts the samples at or below this frame. The std::map keeps siblings in name order,
// which fixes their left-to-right order.
struct Node {
    std::string name;
    uint64_t total = 0;
    std::map<std::string, std::unique_ptr<Node>> children;
};

constexpr double kWidth = 1200, kFrameHeight = 17, kMargin = 10, kCharWidth = 6.6;

// Depth 0 sits on the bottom row, and deeper frames move up by kFrameHeight each. Frames narrower
// than half a pixel are not drawn, but their children are still visited.
void draw(const Node &node, double x, int depth, int max_depth, double per_sample, std::string &svg) {
    double width = node.total * per_sample;
    if (depth >= 0 && width >= 0.5) {
        double y = kMargin + 24 + (max_depth - depth) * kFrameHeight;
        // Warm colours from the name, so one function keeps its colour.
        unsigned h = 0;
        for (char c : node.name) h = h * 31 + static_cast<unsigned char>(c);
        char rect[200];
        std::snprintf(rect, sizeof rect,
                      "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"rgb(%u,%u,%u)\" rx=\"2\"/>", x,
                      y, width, kFrameHeight - 1, 205 + h % 50, 80 + (h >> 8) % 140, 40 + (h >> 16) % 40);
        svg += "<g><title>" + escape_xml(node.name) + " (" + std::to_string(node.total) + " samples)</title>" + rect;
        // A 100-pixel frame fits (100 - 6) / 6.6 = 14 characters, so a longer name becomes its
        // first 12 characters plus "..".
        size_t fits = width > 8 ? size_t((width - 6) / kCharWidth) : 0;
        if (fits >= 3) {
            std::string label = node.name.size() <= fits ? node.name : node.name.substr(0, fits - 2) + "..";
            char t[128];
            std::snprintf(t, sizeof t, "<text x=\"%.1f\" y=\"%.1f\">", x + 3, y + kFrameHeight - 5);
            svg += t + escape_xml(label) + "</text>";
        }
        svg += "</g>\n";
    }
    // Children are laid out side by side, each starting where the one before it ended.
    double child_x = x;
    for (const auto &entry : node.children) {
        draw(*entry.second, child_x, depth + 1, max_depth, per_sample, svg);
        child_x += entry.second->total * per_sample;
    }
}

// Counts the edges on the longest path, so a root holding only top-level frames gives 1.
int depth_of(const Node &node) {
    int deepest = 0;
    for (const auto &entry : node.children) deepest = std::max(deepest, 1 + depth_of(*entry.second));
    return deepest;
}

}  // namespace

void ProfileFolder::add_document(const uint8_t *data, size_t len) {
    if (len < 5) return;
    std::vector<Element> doc = elements(data);
    // Documents from other reporters are ignored without changing any state.
    if (text(find(doc, "Spec")) != "profiling") return;
    std::string label = text(find(doc, "Label"));
    // A new request starts with an empty stack, so frames from an earlier request do not carry
    // over.
    if (label == "entry") {
        stack_.clear();
        last_.clear();
        return;
    }
    const Element *omitted = find(doc, "SnapshotsOmitted");
    // Repeats are credited to the previous sample's stack before this event changes it, one per
    // array element.
    if (omitted && omitted->type == 0x04 && !last_.empty()) {
        stacks_[last_] += elements(omitted->value).size();
    }
    if (label != "info") return;
    // Drops the innermost frames; a negative count drops none, and a count above the size empties
    // the stack. For example, [c,b,a] with 1 exited and NewFrames [e,d] becomes [e,d,b,a], which
    // folds to "a;b;d;e".
    size_t exited = size_t(std::max<int64_t>(0, number(find(doc, "FramesExited"))));
    stack_.erase(stack_.begin(), stack_.begin() + std::min(exited, stack_.size()));
    std::vector<std::string> fresh;
    const Element *frames = find(doc, "NewFrames");
    if (frames && frames->type == 0x04) {
        for (const Element &frame : elements(frames->value))
            if (frame.type == 0x03) fresh.push_back(frame_name(frame.value));
    }
    stack_.insert(stack_.begin(), fresh.begin(), fresh.end());
    last_ = join(stack_);
    if (!last_.empty()) stacks_[last_] += 1;
}

// Lines come out in the map's sorted key order.
std::string folded_text(const FoldedStacks &stacks) {
    std::string out;
    for (const auto &entry : stacks) out += entry.first + " " + std::to_string(entry.second) + "\n";
    return out;
}

std::string flame_graph_svg(const FoldedStacks &stacks, const std::string &title) {
    Node root;
    for (const auto &entry : stacks) {
        root.total += entry.second;
        Node *node = &root;
        size_t start = 0;
        // Splits each key on ';' and walks or creates one child per frame, adding the stack's
        // count along the path.
        while (start <= entry.first.size()) {
            size_t end = entry.first.find(';', start);
            if (end == std::string::npos) end = entry.first.size();
            std::string name = entry.first.substr(start, end - start);
            auto &child = node->children[name];
            if (!child) {
                child = std::make_unique<Node>();
                child->name = name;
            }
            child->total += entry.second;
            node = child.get();
            start = end + 1;
        }
    }
    int max_depth = depth_of(root) - 1;
    if (max_depth < 0) max_depth = 0;
    double height = kMargin * 2 + 24 + (max_depth + 1) * kFrameHeight;
    // Spreads the 1180 drawable pixels over all samples; for example, 590 samples give 2 pixels
    // each. With no samples the scale is 0, and every frame falls under the half-pixel cutoff.
    double per_sample = root.total ? (kWidth - 2 * kMargin) / double(root.total) : 0;
    char head[512];
    std::snprintf(head, sizeof head,
                  "<?xml version=\"1.0\" standalone=\"no\"?>\n"
                  "<svg version=\"1.1\" width=\"%.0f\" height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\" "
                  "xmlns=\"http://www.w3.org/2000/svg\">\n"
                  "<style>text{font-family:Verdana,sans-serif;font-size:11px;fill:#000}"
                  " .title{font-size:15px;text-anchor:middle}</style>\n"
                  "<rect x=\"0\" y=\"0\" width=\"100%%\" height=\"100%%\" fill=\"#fdf6e8\"/>\n",
                  kWidth, height, kWidth, height);
    std::string svg = head;
    char heading[64];
    std::snprintf(heading, sizeof heading, "<text class=\"title\" x=\"%.0f\" y=\"24\">", kWidth / 2);
    svg += heading + escape_xml(title) + "</text>\n";
    // Top-level frames start at the left margin on the bottom row.
    double x = kMargin;
    for (const auto &entry : root.children) {
        draw(*entry.second, x, 0, max_depth, per_sample, svg);
        x += entry.second->total * per_sample;
    }
    svg += "</svg>\n";
    return svg;
}

}  // namespace corvatide::dump
