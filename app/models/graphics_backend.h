#pragma once

// Which scene graph draws the windows. Without a usable GPU (a VM, a thin client, Xvfb, a
// remote X session) OpenGL is only a software rasteriser, and Qt Quick's own software scene
// graph is both lighter and faster there; the program picks it by itself unless the user or
// administrator chose a backend (QT_QUICK_BACKEND, QSG_RHI_BACKEND).

#include <QProcessEnvironment>
#include <QString>

#include <functional>
#include <optional>

namespace velorin::ui {

struct GraphicsChoice {
    bool software = false;
    // Set when the environment chose and the program left the backend alone.
    bool chosenByUser = false;
    // What the choice rests on (the OpenGL renderer's name, the variable that chose, ...).
    QString reason;
};

// True when an OpenGL renderer name (GL_RENDERER) is a software rasteriser.
bool isSoftwareRenderer(const QString& glRenderer);

// The OpenGL renderer's name from a throw-away context, or none when no context can be made.
std::optional<QString> probeGlRenderer();

// True on Linux when the machine has no GPU device node (/dev/dri/renderD*, /dev/nvidia*):
// then no hardware OpenGL driver can load and the probe is not needed.
bool lacksGpuDevice();

// The decision alone: `env` for the user's choice, then `noGpu`, then `probe`.
GraphicsChoice decideGraphics(const QProcessEnvironment& env, bool noGpu,
                              const std::function<std::optional<QString>()>& probe);

// After the QGuiApplication exists and before the first window: decides, applies the
// software scene graph when chosen, and logs the choice once. Later calls return the first
// choice.
GraphicsChoice chooseGraphicsBackend();

}  // namespace velorin::ui
