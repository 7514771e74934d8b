#pragma once

// Helpers for call tests: printable names of call enums and a recorder of one node's call
// event stream.

#include "calls.h"
#include "chat_node.h"

#include <QObject>

#include <algorithm>
#include <optional>
#include <vector>

namespace velorin::testing {

// Names, so that a failed comparison prints them.
template <typename T>
QString name(const T& value) {
    return toString(value);
}
template <typename T>
QString name(const std::optional<T>& value) {
    return value ? toString(*value) : QStringLiteral("none");
}

// Everything one node's call event stream said.
struct Events {
    explicit Events(ChatNode& node) {
        connection = QObject::connect(&node, &ChatNode::callEvents,
                                      [this](const CallEvent& event) { list.push_back(event); });
    }
    ~Events() { QObject::disconnect(connection); }
    Events(const Events&) = delete;
    Events& operator=(const Events&) = delete;
    int count(CallEventKind kind) const {
        return int(std::count_if(list.begin(), list.end(),
                                 [kind](const CallEvent& e) { return e.kind == kind; }));
    }
    const CallEvent* last(CallEventKind kind) const {
        for (auto it = list.rbegin(); it != list.rend(); ++it) {
            if (it->kind == kind)
                return &*it;
        }
        return nullptr;
    }
    std::vector<CallEvent> list;
    QMetaObject::Connection connection;
};

}  // namespace velorin::testing
