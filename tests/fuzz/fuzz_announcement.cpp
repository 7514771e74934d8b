// The UDP discovery announcement as a node receives it. Byte 0 chooses the mode:
//   even: the rest is one datagram as it came from the network;
//   odd:  the rest is a JSON object whose keys replace those of a valid announcement of
//         another node, so the checks behind "app", "v", "id" and "port" see arbitrary
//         field values.
// A datagram is either dropped or becomes one announcement of another node, from the
// address it came from; nothing else may happen.

#include "discovery.h"
#include "protocol.h"

#include <QCoreApplication>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

using namespace velorin;

namespace {

// Stops the run with the broken condition named, so that a finding says what broke.
#define check(condition)                                                                       \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (false)

const QString ownId = QString(40, QLatin1Char('a'));
const QString otherId = QString(40, QLatin1Char('b'));
const QHostAddress from(QStringLiteral("192.168.7.23"));

struct Fixture {
    Discovery own{ownId, 45822, [] { return QStringLiteral("Chính mình"); },
                  [] { return std::optional<QString>(); }};
    Discovery other{otherId, 45823, [] { return QStringLiteral("Người kia"); },
                    [] { return std::optional<QString>(QString(64, QLatin1Char('c'))); }};
    Json valid = decodeJson(other.payload());
    std::vector<Announcement> heard;

    Fixture() {
        QObject::connect(&own, &Discovery::announcement,
                         [this](const Announcement& a) { heard.push_back(a); });
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    static QCoreApplication app(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    Fixture& f = fixture();
    const bool overlay = data[0] & 1;
    const QByteArrayView input(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));

    QByteArray datagram;
    if (overlay) {
        Json fields;
        try {
            fields = decodeJson(input);
        } catch (const FormatError&) {
            return 0;
        }
        Json message = f.valid;
        for (const auto& [key, value] : fields.items())
            message[key] = value;
        datagram = encodeJson(message);
    } else {
        datagram = input.toByteArray();
    }

    f.heard.clear();
    f.own.handle(datagram, from);
    check(f.heard.size() <= 1);
    for (const Announcement& a : f.heard) {
        check(a.id.size() == 40 && a.id != ownId);
        check(a.address == from);
        check(!a.version || a.version->size() <= maxDisplayNameLength);
    }
    if (overlay && f.heard.empty()) {
        // A valid announcement only goes unheard when an overlaid field broke it.
        Json message = decodeJson(datagram);
        check(message.value("app", Json()) != "velorin" || message.value("v", Json()) != 1 ||
              !message.contains("id") || !message["id"].is_string() ||
              message["id"].get<std::string>().size() != 40 ||
              message["id"] == ownId.toStdString() || !message.contains("port") ||
              !message["port"].is_number_integer());
    }
    return 0;
}
