// Search over 100,000 stored messages: time per search with the folding search, against a
// plain scan that lower-cases and folds every haystack as a new string (the baseline), and
// a check that both give the same hits. Target: at most 50 ms per search in a Release build.

#include "search.h"

#include <QElapsedTimer>
#include <QHash>
#include <QRandomGenerator>
#include <QStringList>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace velorin;

namespace {

constexpr int itemCount = 100'000;
constexpr int conversationCount = 200;

QHash<QString, QList<ChatItem>> makeChats() {
    const QStringList words{
        "Chào", "anh",      "chị",     "em",     "họp",   "lúc",   "giờ",  "chiều", "nay",  "Đường",
        "đi",   "văn",      "phòng",   "báo",    "cáo",   "tháng", "này",  "gửi",   "file", "hợp",
        "đồng", "khách",    "hàng",    "ĐƯỜNG",  "kế",    "hoạch", "dự",   "án",    "được", "không",
        "nhé",  "ok",       "cảm",     "ơn",     "nhiều", "Thứ",   "Hai",  "tuần",  "sau",  "xong",
        "rồi",  "deadline", "meeting", "server", "in",    "máy",   "tính", "mạng"};
    const QStringList files{"Báo cáo.pdf", "hop dong.docx", "ảnh chụp.png", "budget.xlsx",
                            "Kế hoạch Q3.pptx"};
    QRandomGenerator random(42);
    QHash<QString, QList<ChatItem>> chats;
    qint64 ts = 1'700'000'000'000;
    for (int i = 0; i < itemCount; ++i) {
        const QString peer =
            QStringLiteral("%1").arg(random.bounded(conversationCount), 40, 10, QLatin1Char('0'));
        ChatItem item;
        item.id = QStringLiteral("%1").arg(i, 36, 10, QLatin1Char('0'));
        item.peer = peer;
        item.ts = ts += random.bounded(1, 60'000);
        item.status = MessageStatus::delivered;
        QStringList text;
        const int length = random.bounded(3, 20);
        for (int w = 0; w < length; ++w)
            text.append(words.at(random.bounded(words.size())));
        item.text = text.join(QLatin1Char(' '));
        if (random.bounded(10) == 0)
            item.file = FileInfo{
                files.at(random.bounded(files.size())), 1000, {}, {}, FileState::done, 1000};
        item.system = random.bounded(50) == 0;
        chats[peer].append(item);
    }
    return chats;
}

// The plain scan: every haystack folded anew as a whole string.
QList<SearchHit> baselineSearch(const QString& query,
                                const QHash<QString, QList<ChatItem>>& chats) {
    const QString q = foldVietnamese(query.trimmed());
    if (q.size() < 2)
        return {};
    QList<SearchHit> hits;
    for (auto it = chats.cbegin(); it != chats.cend(); ++it) {
        for (const ChatItem& item : it.value()) {
            if (item.system || item.recalled)
                continue;
            const QString haystack = foldVietnamese(item.text.value_or(QString()) + " " +
                                                    (item.file ? item.file->name : QString()));
            if (haystack.contains(q))
                hits.append({it.key(), item});
        }
    }
    std::stable_sort(hits.begin(), hits.end(),
                     [](const SearchHit& a, const SearchHit& b) { return a.item.ts > b.item.ts; });
    return hits.mid(0, 60);
}

template <typename F>
double msPerCall(int rounds, F&& f) {
    std::vector<double> times;
    for (int r = 0; r < rounds; ++r) {
        QElapsedTimer timer;
        timer.start();
        f();
        times.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];  // median
}

}  // namespace

int main() {
    const auto chats = makeChats();
    const QStringList queries{"duong", "Đường", "an", "bao cao", "kế hoạch q3", "xyz không có"};
    std::printf("%d items in %d conversations\n", itemCount, int(chats.size()));
    std::printf("%-16s %8s %12s %12s %8s\n", "query", "hits", "search ms", "baseline ms", "ratio");
    double worst = 0;
    bool same = true;
    for (const QString& q : queries) {
        const QList<SearchHit> fast = search(q, chats);
        const QList<SearchHit> plain = baselineSearch(q, chats);
        if (fast.size() != plain.size())
            same = false;
        for (qsizetype i = 0; same && i < fast.size(); ++i) {
            if (fast[i].item.id != plain[i].item.id ||
                fast[i].conversationId != plain[i].conversationId)
                same = false;
        }
        const double f = msPerCall(15, [&] { (void)search(q, chats); });
        const double b = msPerCall(5, [&] { (void)baselineSearch(q, chats); });
        worst = std::max(worst, f);
        std::printf("%-16s %8lld %12.2f %12.2f %7.1fx\n", q.toUtf8().constData(),
                    qint64(fast.size()), f, b, b / f);
    }
    std::printf("worst median per search: %.2f ms (target <= 50 ms); same hits as baseline: %s\n",
                worst, same ? "yes" : "NO");
    return same && worst <= 50 ? 0 : 1;
}
