/*
 * Sizes the first window from the first screen, picks advice for a startup error by searching its
 * lower-cased text, and keeps one program per profile. acquire takes the profile's lock and, on
 * success, listens on a local socket whose name comes from the profile path. A later start that
 * fails the lock connects to that socket and sends "show", which the owner turns into
 * activationRequested. StartupInfo reads the error from a file-wide string, so setError must run
 * before the error screen reads it.
 */
#include "startup.h"

#include "profile_lock.h"

#include <QCryptographicHash>
#include <QDir>
#include <QGuiApplication>
#include <QLocalSocket>
#include <QScreen>

#include <cmath>

namespace velorin::ui {

namespace {
// Shared by every StartupInfo and empty until setError runs.
QString startupError;
}

// Non-positive sizes fall back to 1100 × 720. Otherwise it leaves 40 pixels of width and 80 of
// height, capped at 1100 × 720 and floored at 420 × 520. A 1366 × 768 screen gives 1100 × 688, and
// an 800 × 500 screen gives 760 × 520, so the floor can exceed the screen.
QSize clampWindowSize(int width, int height) {
    if (width <= 0 || height <= 0)
        return {1100, 720};
    return {std::max(420, std::min(1100, width - 40)), std::max(520, std::min(720, height - 80))};
}

QSize startupWindowSize() {
    const QList<QScreen*> screens = QGuiApplication::screens();
    if (screens.isEmpty())
        return {1100, 720};
    QScreen* first = screens.first();
    double ratio = first->devicePixelRatio();
    // A zero, negative, NaN or infinite ratio becomes 1, so the product and the division below
    // stay finite.
    if (!(ratio > 0) || !std::isfinite(ratio))
        ratio = 1;
    // Qt reports the screen's size in logical pixels already; the ratio only matters for
    // a platform that reports device pixels, where geometry() * ratio is that size.
    const QSize device = first->geometry().size() * ratio;
    return clampWindowSize(int(device.width() / ratio), int(device.height() / ratio));
}

QString startupAdvice(const QString& error) {
    const QString e = error.toLower();
    // True when any needle occurs in the error. Only the error is lower-cased, so needles must be
    // written in lower case.
    const auto any = [&](std::initializer_list<const char*> needles) {
        for (const char* n : needles) {
            if (e.contains(QLatin1String(n)))
                return true;
        }
        return false;
    };
    // The address-in-use group is tested first, so an error matching both groups gets the
    // already-running advice.
    if (any({"errno = 10048", "errno = 48", "address already in use", "addressinuse"}))
        return QStringLiteral(
            "Velorin đang chạy sẵn trên máy này. Hãy tìm biểu tượng Velorin ở khay hệ thống (góc "
            "dưới bên phải màn hình, có thể phải bấm mũi tên để hiện thêm), bấm vào đó để mở lại "
            "cửa sổ.\n\nNếu không thấy biểu tượng nào, hãy khởi động lại máy rồi mở Velorin.");
    if (any({"errno = 28", "errno = 112", "no space left", "disk is full", "not enough space"}))
        return QStringLiteral(
            "Ổ đĩa đã đầy nên Velorin không ghi được dữ liệu. Hãy xóa bớt file không cần, dọn "
            "Thùng rác, rồi mở lại Velorin.");
    // An unmatched or empty error gets the general advice that covers both causes.
    return QStringLiteral(
        "Thường là do một trong hai việc sau:\n\n"
        "1. Velorin đã chạy sẵn ở khay hệ thống (góc dưới bên phải màn hình). Bấm vào biểu "
        "tượng ở đó thay vì mở thêm một bản nữa.\n"
        "2. Ổ đĩa đã đầy. Hãy xóa bớt file không cần rồi mở lại.\n\n"
        "Nếu vẫn không được, gửi phần \"Chi tiết kỹ thuật\" bên dưới cho người quản trị.");
}

ProfileGuard::ProfileGuard(QString profileDir, QObject* parent)
    : QObject(parent), dir(std::move(profileDir)) {}

ProfileGuard::~ProfileGuard() = default;

// The name is "velorin-" plus the first 16 hex digits of the SHA-256 of the absolute path, so a
// relative and an absolute spelling of one directory meet on the same socket.
QString ProfileGuard::serverName(const QString& profileDir) {
    const QByteArray hash = QCryptographicHash::hash(QDir(profileDir).absolutePath().toUtf8(),
                                                     QCryptographicHash::Sha256);
    return QStringLiteral("velorin-") + QString::fromLatin1(hash.toHex().left(16));
}

ProfileGuard::Outcome ProfileGuard::acquire() {
    const QString name = serverName(dir);
    QDir().mkpath(dir);
    QString refusal;
    // ProfileLock refuses by throwing. The message is kept for the error text, and lock stays
    // null.
    try {
        lock = std::make_unique<ProfileLock>(dir);
    } catch (const std::exception& error) {
        refusal = QString::fromStdString(error.what());
    }
    if (lock) {
        server = std::make_unique<QLocalServer>();
        server->setSocketOptions(QLocalServer::UserAccessOption);
        // Reached only while this start holds the lock, so any leftover listener name for this
        // profile is cleared before listening.
        QLocalServer::removeServer(name);
        // A failed listen still leaves this program as owner; only activation by a second start is
        // lost.
        if (server->listen(name)) {
            connect(server.get(), &QLocalServer::newConnection, this, [this] {
                // Drains every pending connection. Each socket raises activationRequested when its
                // first read starts with "show", then hangs up and is freed on disconnect.
                while (QLocalSocket* socket = server->nextPendingConnection()) {
                    connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
                        if (socket->readAll().startsWith("show"))
                            emit activationRequested();
                        socket->disconnectFromServer();
                    });
                    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
                }
            });
        }
        return Outcome::owner;
    }
    // The lock is held elsewhere. Reaching the owner's socket within a second means another
    // desktop program runs on this profile.
    QLocalSocket socket;
    socket.connectToServer(name);
    if (socket.waitForConnected(1000)) {
        socket.write("show\n");
        socket.waitForBytesWritten(1000);
        socket.waitForDisconnected(1000);
        return Outcome::activatedOther;
    }
    // A positive pid yields a message naming the program (velorin-node when none is reported) and
    // its pid. Otherwise a plain cannot-open message is used.
    const auto [pid, program] = ProfileLock::holder(dir);
    problem = pid > 0 ? QStringLiteral(
                            "Hồ sơ %1 đang được một chương trình Velorin khác dùng (%2, pid %3). "
                            "Hãy tắt chương trình đó rồi mở lại.")
                            .arg(dir, program.isEmpty() ? QStringLiteral("velorin-node") : program)
                            .arg(pid)
                      : QStringLiteral("Không mở được hồ sơ %1.").arg(dir);
    // Only this path reaches here, and the lock threw, so refusal holds that exception's text.
    problem += QStringLiteral("\n") + refusal;
    return Outcome::heldByOther;
}

void StartupInfo::setError(const QString& error) {
    startupError = error;
}
QString StartupInfo::error() const {
    return startupError;
}

}  // namespace velorin::ui
