#pragma once

// Where a call's media comes from and goes to. On a machine with a microphone, a camera
// and speakers the capture devices are used; machines without them and tests use test
// sources instead: a steady tone in place of the microphone, a moving test picture in
// place of the camera, and the other party's sound is decoded but not played.
//
// The choice is made by the program (an option) or by the environment variable
// VELORIN_MEDIA: "test" for the test sources, "devices" (or unset) for the devices.

#include <QString>
#include <QStringList>

#include <optional>

namespace velorin::media {

enum class SourceMode { devices, test };

// "devices" / "test".
QString toString(SourceMode mode);
// The mode named by `text` (case-insensitive), or none.
std::optional<SourceMode> sourceModeFromName(const QString& text);
// The mode chosen by VELORIN_MEDIA; devices when unset. Throws std::invalid_argument
// for a value that names no mode, so that a typing error does not open the camera.
SourceMode sourceModeFromEnvironment();

// The capture geometry of a video call.
constexpr int videoWidth = 1280;
constexpr int videoHeight = 720;
constexpr int videoFps = 30;

// The cameras this machine offers (device paths), in a stable order. With the test
// sources there are two test pictures, so that switching cameras can be tried anywhere.
QStringList cameras(SourceMode mode);

}  // namespace velorin::media
