#pragma once

#include <QByteArray>

#include <optional>

namespace velorin::ui {

// The largest centred square of the picture scaled to 256 × 256 and encoded as PNG; none
// when the picture cannot be decoded or encoded.
std::optional<QByteArray> makeAvatarPng(const QByteArray& bytes);

}  // namespace velorin::ui
