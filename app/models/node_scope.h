#pragma once

// The running node as every screen reaches it: one per program, set by the entry point
// (or a test) before the screens are built; none when startup failed.

namespace velorin {
class ChatNode;
}

namespace velorin::ui {

class NodeScope {
public:
    static ChatNode* maybeOf() { return current; }
    static void set(ChatNode* node) { current = node; }

private:
    static inline ChatNode* current = nullptr;
};

}  // namespace velorin::ui
