/*
 * Implements the naming and parsing of source modes, the VELORIN_MEDIA lookup, and the listing of
 * cameras through a GStreamer device monitor, filtered to video sources and reduced to sorted,
 * unique device paths.
 */
#include "media_source.h"

#include "gst_support.h"

#include <QDir>
#include <QtGlobal>

#include <stdexcept>

namespace velorin::media {

QString toString(SourceMode mode) {
    return mode == SourceMode::test ? QStringLiteral("test") : QStringLiteral("devices");
}

std::optional<SourceMode> sourceModeFromName(const QString& text) {
    // Trimming and lowering the text makes " Test " select the test mode.
    const QString name = text.trimmed().toLower();
    if (name == QLatin1String("test"))
        return SourceMode::test;
    if (name == QLatin1String("devices"))
        return SourceMode::devices;
    return std::nullopt;
}

SourceMode sourceModeFromEnvironment() {
    const QString value = qEnvironmentVariable("VELORIN_MEDIA");
    // A blank or whitespace-only value means devices; any other text that names no mode throws.
    if (value.trimmed().isEmpty())
        return SourceMode::devices;
    if (const auto mode = sourceModeFromName(value))
        return *mode;
    throw std::invalid_argument("VELORIN_MEDIA must be \"test\" or \"devices\"");
}

QStringList cameras(SourceMode mode) {
    // Test mode returns the two fixed names without touching GStreamer.
    if (mode == SourceMode::test)
        return {QStringLiteral("test:ball"), QStringLiteral("test:smpte")};
    ensureGstreamer();
    QStringList out;
    GstDeviceMonitor* monitor = gst_device_monitor_new();
    gst_device_monitor_add_filter(monitor, "Video/Source", nullptr);
    // If the monitor cannot start, the list stays empty.
    if (gst_device_monitor_start(monitor)) {
        GList* devices = gst_device_monitor_get_devices(monitor);
        for (GList* it = devices; it; it = it->next) {
            auto* device = GST_DEVICE(it->data);
            GstStructure* props = gst_device_get_properties(device);
            if (props) {
                // "device.path" is preferred over "api.v4l2.path"; a device with neither is
                // skipped.
                if (const char* path = gst_structure_get_string(props, "device.path"))
                    out.append(QString::fromUtf8(path));
                else if (const char* path2 = gst_structure_get_string(props, "api.v4l2.path"))
                    out.append(QString::fromUtf8(path2));
                gst_structure_free(props);
            }
            gst_object_unref(device);
        }
        g_list_free(devices);
        gst_device_monitor_stop(monitor);
    }
    gst_object_unref(monitor);
    // A path reported more than once is kept once, and sorting gives the stable order that
    // switchCamera cycles through.
    out.removeDuplicates();
    out.sort();
    return out;
}

}  // namespace velorin::media
