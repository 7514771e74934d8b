/*
 * Decides once per process whether Qt Quick draws with its software scene graph or with the GPU.
 * decideGraphics makes the decision on its own: an environment variable wins, then a missing GPU
 * device, then the OpenGL renderer name that a throw-away context reports, checked by
 * isSoftwareRenderer. chooseGraphicsBackend passes it the real environment, lacksGpuDevice and
 * probeGlRenderer, sets the software API only when the program itself chose it, and caches the
 * result.
 */
#include "graphics_backend.h"

#include "app_log.h"

#include <QDir>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQuickWindow>
#include <QSGRendererInterface>

#include <array>

namespace velorin::ui {

bool isSoftwareRenderer(const QString& glRenderer) {
    // Mesa's llvmpipe, softpipe and swrast, and the software fall-backs of other systems.
    static constexpr std::array<const char*, 8> software{
        "llvmpipe",          "softpipe", "software rasterizer", "swrast",
        "software renderer", "lavapipe", "gdi generic",         "basic render driver"};
    // The name is lowered because every entry is lower case, so the match ignores case; a
    // substring match lets a name such as "LLVMPIPE (...)" hit "llvmpipe".
    const QString name = glRenderer.toLower();
    for (const char* s : software)
        if (name.contains(QLatin1String(s)))
            return true;
    return false;
}

std::optional<QString> probeGlRenderer() {
    QOpenGLContext context;
    if (!context.create())
        return std::nullopt;
    QOffscreenSurface surface;
    // The surface takes the context's format so makeCurrent can bind the two; if either step fails
    // the result is none, which the caller treats like having no OpenGL.
    surface.setFormat(context.format());
    surface.create();
    if (!surface.isValid() || !context.makeCurrent(&surface))
        return std::nullopt;
    const auto* name = reinterpret_cast<const char*>(context.functions()->glGetString(GL_RENDERER));
    QString renderer = name ? QString::fromUtf8(name) : QString();
    context.doneCurrent();
    return renderer;
}

bool lacksGpuDevice() {
#ifdef Q_OS_LINUX
    // QDir::System is needed because device nodes are special files that the default filter leaves
    // out; any DRM node means a GPU may exist.
    if (!QDir(QStringLiteral("/dev/dri"))
             .entryList({QStringLiteral("renderD*"), QStringLiteral("card*")}, QDir::System)
             .isEmpty())
        return false;
    return !QDir(QStringLiteral("/dev"))
                .entryList({QStringLiteral("nvidia*")}, QDir::System)
                .size();
#else
    return false;
#endif
}

GraphicsChoice decideGraphics(const QProcessEnvironment& env, bool noGpu,
                              const std::function<std::optional<QString>()>& probe) {
    for (const QString& name :
         {QStringLiteral("QT_QUICK_BACKEND"), QStringLiteral("QSG_RHI_BACKEND")}) {
        const QString value = env.value(name);
        if (!value.isEmpty()) {
            // Only QT_QUICK_BACKEND=software counts as software; any other value, and any
            // QSG_RHI_BACKEND value, keeps the GPU but still marks the choice as the user's, so it
            // is left alone.
            const bool software =
                name == QLatin1String("QT_QUICK_BACKEND") && value == QLatin1String("software");
            return {software, true, name + QLatin1Char('=') + value};
        }
    }
    if (noGpu)
        return {true, false, QStringLiteral("không có thiết bị GPU")};
    const std::optional<QString> renderer = probe();
    if (!renderer)
        return {true, false, QStringLiteral("không tạo được OpenGL")};
    return {isSoftwareRenderer(*renderer), false, QStringLiteral("OpenGL: ") + *renderer};
}

GraphicsChoice chooseGraphicsBackend() {
    static const GraphicsChoice choice = [] {
        GraphicsChoice c = decideGraphics(QProcessEnvironment::systemEnvironment(),
                                          lacksGpuDevice(), probeGlRenderer);
        // The static is set up once, so the API is set at most once, and a choice made in the
        // environment is never overridden.
        if (c.software && !c.chosenByUser)
            QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
        AppLog::info((c.software ? QStringLiteral("Vẽ giao diện bằng phần mềm (")
                                 : QStringLiteral("Vẽ giao diện bằng GPU (")) +
                     c.reason + QLatin1Char(')'));
        return c;
    }();
    return choice;
}

}  // namespace velorin::ui
