#include "runner/text_set.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "runner/line.h"

// All texts are looked for by one automaton over classes of bytes (the bytes that occur in some
// text, and one class for all others): its states, shallowest first, have a full row of
// successors while they fit in a budget of table entries (the whole automaton, for a few dozen
// short texts), and the deeper ones beyond it their edges and a fall-back state, so that memory
// stays in proportion to the texts' length however many and long they are. While no match is
// under way, a walk passes over the bytes at which no text can begin (told by each byte and the
// one behind it) without stepping the automaton.

namespace {

constexpr int LINE_FEED = 10;

// A byte that a received line never holds: one that does not join it, and a LF, after which it
// is emptied.
bool never_in_line(unsigned char byte) { return byte == LINE_FEED || !joins_line(byte); }

// The texts as a tree of their prefixes, while the automaton is built: node 0 is the empty
// prefix.
struct PrefixTree {
    struct Node {
        std::vector<std::pair<uint8_t, int32_t>> children;  // byte class -> node
        int32_t text = TextSet::NONE;                       // lowest index of a text ending here
    };
    std::vector<Node> nodes{1};

    void add(const uint8_t* classes, const char* text, int32_t index) {
        int32_t node = 0;
        for (const char* p = text; *p != '\0'; ++p) {
            const uint8_t byte_class = classes[static_cast<unsigned char>(*p)];
            int32_t child = -1;
            for (const auto& [edge_class, target] : nodes[static_cast<size_t>(node)].children)
                if (edge_class == byte_class) child = target;
            if (child < 0) {
                child = static_cast<int32_t>(nodes.size());
                nodes[static_cast<size_t>(node)].children.emplace_back(byte_class, child);
                nodes.emplace_back();
            }
            node = child;
        }
        int32_t& ending = nodes[static_cast<size_t>(node)].text;
        if (ending == TextSet::NONE) ending = index;
    }

    // The nodes in breadth-first order (shallowest first), each node's children by class.
    std::vector<int32_t> breadth_first() {
        std::vector<int32_t> order{0};
        for (size_t i = 0; i < order.size(); ++i) {
            auto& children = nodes[static_cast<size_t>(order[i])].children;
            std::sort(children.begin(), children.end());
            for (const auto& child : children) order.push_back(child.second);
        }
        return order;
    }
};

}  // namespace

const char* TextSet::text_fault(const char* text) {
    if (*text == '\0') return "it is empty";
    if (std::strlen(text) > static_cast<size_t>(LINE_SIZE - 1)) {
        static const std::string too_long = "it is longer than the " +
                                            std::to_string(LINE_SIZE - 1) +
                                            " bytes that a received line keeps";
        return too_long.c_str();
    }
    for (const char* p = text; *p != '\0'; ++p) {
        if (never_in_line(static_cast<unsigned char>(*p)))
            return "it holds a byte that a received line never holds (LF, or 127 to 254)";
    }
    return nullptr;
}

TextSet::TextSet(const std::vector<const char*>& texts, int32_t row_budget) {
    for (const char* text : texts) {
        if (text_fault(text) != nullptr) continue;
        ++text_count;
        for (const char* p = text; *p != '\0'; ++p) classes[static_cast<unsigned char>(*p)] = 1;
    }
    // Classes in the order of the bytes; 0 stays the class of every byte in no text.
    for (uint8_t& byte_class : classes)
        if (byte_class != 0) byte_class = static_cast<uint8_t>(class_count++);

    PrefixTree tree;
    for (size_t i = 0; i < texts.size(); ++i)
        if (text_fault(texts[i]) == nullptr) tree.add(classes, texts[i], static_cast<int32_t>(i));

    // States are the tree's nodes numbered breadth-first, so that the full rows go to the
    // shallowest states, where a walk spends nearly all of its steps.
    const std::vector<int32_t> order = tree.breadth_first();
    const auto states = static_cast<int32_t>(order.size());
    std::vector<int32_t> state_of_node(order.size());
    for (int32_t state = 0; state < states; ++state)
        state_of_node[static_cast<size_t>(order[static_cast<size_t>(state)])] = state;

    edges_begin.assign(1, 0);
    for (const int32_t node : order) {
        for (const auto& [edge_class, child] : tree.nodes[static_cast<size_t>(node)].children) {
            edge_classes.push_back(edge_class);
            edge_targets.push_back(state_of_node[static_cast<size_t>(child)]);
        }
        edges_begin.push_back(static_cast<int32_t>(edge_classes.size()));
    }

    full_row_count = std::clamp(row_budget / class_count, 1, states);
    full_end = static_cast<uint32_t>(full_row_count * class_count);
    rows.assign(full_end, 0);
    fall_backs.assign(order.size(), 0);
    first_text.assign(order.size(), NONE);
    // Breadth-first, every state that a state's row or its children's fall-backs depend on is
    // shallower, so already complete.
    for (int32_t state = 0; state < states; ++state) {
        const auto at = static_cast<size_t>(state);
        const auto fall_back = static_cast<uint32_t>(fall_backs[at] * class_count);
        for (int32_t edge = edges_begin[at]; edge < edges_begin[at + 1]; ++edge) {
            const auto child = static_cast<size_t>(edge_targets[static_cast<size_t>(edge)]);
            const int32_t byte_class = edge_classes[static_cast<size_t>(edge)];
            fall_backs[child] = state == 0 ? 0 : state_of(next_code(fall_back, byte_class));
            const int32_t own = tree.nodes[static_cast<size_t>(order[child])].text;
            const int32_t inherited = first_text[static_cast<size_t>(fall_backs[child])];
            first_text[child] = own == NONE         ? inherited
                                : inherited == NONE ? own
                                                    : std::min(own, inherited);
        }
        if (state >= full_row_count) continue;
        for (int32_t byte_class = 0; byte_class < class_count; ++byte_class) {
            const int32_t target = edge_target(state, byte_class);
            rows[at * static_cast<size_t>(class_count) + static_cast<size_t>(byte_class)] =
                target >= 0  ? code_of(target)
                : state == 0 ? 0
                             : next_code(fall_back, byte_class);
        }
    }
    size_t shortest = static_cast<size_t>(LINE_SIZE);
    for (const char* text : texts)
        if (text_fault(text) == nullptr) shortest = std::min(shortest, std::strlen(text));
    stride = std::clamp(static_cast<int32_t>(shortest) - 1, 1, MAX_STRIDE);
    for (const char* text : texts) {
        if (text_fault(text) != nullptr) continue;
        for (int32_t place = 0; place < stride && text[place] != '\0'; ++place) {
            const unsigned first = static_cast<unsigned char>(text[place]) & 127U;
            const char behind = text[place + 1];
            for (unsigned second = 0; second < 128; ++second) {
                if (behind != '\0' && second != (static_cast<unsigned char>(behind) & 127U))
                    continue;
                const unsigned pair = first << 7 | second;
                sample_pairs[pair >> 6] |= uint64_t{1} << (pair & 63);
            }
        }
    }
}

int32_t TextSet::edge_target(int32_t state, int32_t byte_class) const {
    const auto begin = edge_classes.begin() + edges_begin[static_cast<size_t>(state)];
    const auto end = edge_classes.begin() + edges_begin[static_cast<size_t>(state) + 1];
    const auto found = std::lower_bound(begin, end, byte_class);
    if (found == end || *found != byte_class) return -1;
    return edge_targets[static_cast<size_t>(found - edge_classes.begin())];
}

uint32_t TextSet::next_code_sparse(int32_t state, int32_t byte_class) const {
    // Down the fall-backs until an edge or a full row answers; the root's row always does.
    for (;;) {
        const int32_t target = edge_target(state, byte_class);
        if (target >= 0) return code_of(target);
        state = fall_backs[static_cast<size_t>(state)];
        if (state < full_row_count)
            return rows[static_cast<size_t>(state * class_count + byte_class)];
    }
}

TextSet::Walk TextSet::walk(const char* bytes, int32_t count) {
    const auto* const input = reinterpret_cast<const unsigned char*>(bytes);
    uint32_t code = walk_code & ~FINAL;
    int32_t at = 0;
    // The automaton is stepped at least up to here before the pairs are looked at again.
    int32_t step_to = 0;
    while (at < count) {
        // With no match under way, no text can be under way at a place whose pair, or the pair
        // of one of the stride - 1 places behind it, is looked at and is in no text's first
        // places: the automaton is at its start there and is stepped again, from its start, only
        // from stride - 1 places before the first pair that may be a text's, up to and past it.
        // The last byte has no byte behind it to rule it out, so the walk's last places are
        // stepped.
        if (code == 0 && at >= step_to) {
            int32_t sample = at + stride - 1;
            while (sample + 1 < count && !may_hold(input[sample], input[sample + 1]))
                sample += stride;
            at = sample - stride + 1;
            step_to = std::min(sample + 1, count);
            if (at >= count) break;
        }
        code = next_code(code, classes[input[at++]]);
        if ((code & FINAL) != 0) {
            walk_code = code;
            return {at, first_text[static_cast<size_t>(state_of(code))]};
        }
    }
    walk_code = code;
    return {std::max(count, 0), NONE};
}
