// Search over 100,000 stored messages: time per search with the search index (folded texts
// kept between searches), with the plain scan that folds every item on each call, and with
// a baseline that lower-cases and folds every haystack as a new string; and a check that all
// three give the same hits. Target: at most 50 ms per search in a Release build.

#include "search.h"

#include <QElapsedTimer>
#include <QHash>
#include <QRandomGenerator>
#include <QStringList>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

using namespace velorin;

namespace {

// With 100,000 items spread at random over 200 conversations, each conversation holds about 500
// items on average.
constexpr int itemCount = 100'000;
constexpr int conversationCount = 200;

// Builds the corpus from the fixed seed 42, so every run searches the same haystacks. Each item
// gets 3 to 19 words, since the upper bound of `bounded` is exclusive. One item in ten carries a
// file and one in fifty is a system item.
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
        // The conversation number is padded with zeros to 40 characters; for example 7 becomes 39
        // zeros followed by 7.
        const QString peer =
            QStringLiteral("%1").arg(random.bounded(conversationCount), 40, 10, QLatin1Char('0'));
        ChatItem item;
        // The loop index padded to 36 digits makes every item id unique.
        item.id = QStringLiteral("%1").arg(i, 36, 10, QLatin1Char('0'));
        item.peer = peer;
        // Each step adds at least 1 ms, so timestamps strictly increase in generation order.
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
        // System items are generated so that the search paths are seen to skip them.
        item.system = random.bounded(50) == 0;
        chats[peer].append(item);
    }
    return chats;
}

// The plain scan: every haystack folded anew as a whole string.
QList<SearchHit> baselineSearch(const QString& query,
                                const QHash<QString, QList<ChatItem>>& chats) {
    // A query shorter than two characters after folding and trimming gives no hits; "an" is
    // exactly two characters, so it is searched.
    const QString q = foldVietnamese(query.trimmed());
    if (q.size() < 2)
        return {};
    QList<SearchHit> hits;
    for (auto it = chats.cbegin(); it != chats.cend(); ++it) {
        for (const ChatItem& item : it.value()) {
            if (item.system || item.recalled)
                continue;
            // Text and file name are joined with a space and folded as one new string. For
            // example, "ok" with "budget.xlsx" gives "ok budget.xlsx". An item with neither gives
            // a single space.
            const QString haystack = foldVietnamese(item.text.value_or(QString()) + " " +
                                                    (item.file ? item.file->name : QString()));
            if (haystack.contains(q))
                hits.append({it.key(), item});
        }
    }
    // Newest first; `stable_sort` keeps the hash iteration order among equal timestamps. `mid(0,
    // 60)` then keeps at most 60 hits and returns the whole list when it is shorter.
    std::stable_sort(hits.begin(), hits.end(),
                     [](const SearchHit& a, const SearchHit& b) { return a.item.ts > b.item.ts; });
    return hits.mid(0, 60);
}

struct Timing {
    double wallMs;
    double cpuMs;
};

// Median over `rounds` calls of wall time and of processor time (the machine may be shared).
template <typename F>
Timing perCall(int rounds, F&& f) {
    // The median is the upper middle element. With the odd round counts used here, for example 15
    // rounds, it is index 7, the eighth smallest time.
    std::vector<double> wall, cpu;
    for (int r = 0; r < rounds; ++r) {
        QElapsedTimer timer;
        const std::clock_t c0 = std::clock();
        timer.start();
        f();
        wall.push_back(double(timer.nsecsElapsed()) / 1e6);
        // Clock ticks are turned into milliseconds through CLOCKS_PER_SEC.
        cpu.push_back(double(std::clock() - c0) * 1000.0 / CLOCKS_PER_SEC);
    }
    std::sort(wall.begin(), wall.end());
    std::sort(cpu.begin(), cpu.end());
    return {wall[wall.size() / 2], cpu[cpu.size() / 2]};
}

// Order matters. Hits are matched position by position on item id and conversation id only, so the
// same hits in another order count as different.
bool sameHits(const QList<SearchHit>& a, const QList<SearchHit>& b) {
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        if (a[i].item.id != b[i].item.id || a[i].conversationId != b[i].conversationId)
            return false;
    }
    return true;
}

}  // namespace

int main() {
    auto chats = makeChats();
    // The queries mix folded and unfolded spellings ("duong" and "Đường"), the two-character
    // minimum ("an") and a multi-word query.
    const QStringList queries{"duong", "Đường", "an", "bao cao", "kế hoạch q3", "xyz không có"};
    std::printf("%d items in %d conversations (sizeof ChatItem %zu)\n", itemCount,
                int(chats.size()), sizeof(ChatItem));

    (void)foldVietnamese(u"x");  // the folding table is built once per process
    SearchIndex index;
    // The index is cleared before each of the three rounds, so every round measures a search that
    // has to fold the whole corpus again.
    const Timing cold = perCall(3, [&] {
        index.clear();
        (void)index.search("duong", chats);
    });
    std::printf("first indexed search (folds everything): %.2f ms wall, %.2f ms cpu\n", cold.wallMs,
                cold.cpuMs);

    std::printf("%-14s %5s | %-19s | %-19s | %-19s\n", "query", "hits", "indexed ms wall/cpu",
                "scan ms wall/cpu", "baseline ms wall/cpu");
    double worstWall = 0, worstCpu = 0;
    bool same = true;
    for (const QString& q : queries) {
        // Correctness is checked before timing. Because `&&` short-circuits, once a mismatch is
        // found the later comparisons are skipped, but the timings still run.
        const QList<SearchHit> indexed = index.search(q, chats);
        same = same && sameHits(indexed, search(q, chats)) &&
               sameHits(indexed, baselineSearch(q, chats));
        // The slower paths get fewer rounds: 15 indexed, 5 plain scan and 3 baseline.
        const Timing t = perCall(15, [&] { (void)index.search(q, chats); });
        const Timing s = perCall(5, [&] { (void)search(q, chats); });
        const Timing b = perCall(3, [&] { (void)baselineSearch(q, chats); });
        // Only the indexed timings feed the worst-case figures used for the target.
        worstWall = std::max(worstWall, t.wallMs);
        worstCpu = std::max(worstCpu, t.cpuMs);
        std::printf("%-14s %5lld | %8.2f / %8.2f | %8.2f / %8.2f | %8.2f / %8.2f\n",
                    q.toLocal8Bit().constData(), qint64(indexed.size()), t.wallMs, t.cpuMs,
                    s.wallMs, s.cpuMs, b.wallMs, b.cpuMs);
    }

    // A search after new messages arrived and one was edited: only those are folded again.
    const QString first = chats.begin().key();
    // Each of the nine rounds appends a copy of the conversation's first item with one more 'x' on
    // its id, which keeps the ids unique, and its timestamp plus 1. It also appends " sửa" to the
    // first item's text, so the conversation grows by nine items.
    const Timing changed = perCall(9, [&] {
        ChatItem item = chats[first].first();
        item.id += QLatin1Char('x');
        item.ts += 1;
        chats[first].append(item);
        chats[first][0].text = *chats[first][0].text + QStringLiteral(" sửa");
        (void)index.search("duong", chats);
    });
    // After the changes, the indexed hits are compared only with the plain scan.
    same = same && sameHits(index.search("duong", chats), search("duong", chats));
    std::printf("indexed search after one new and one edited message: %.2f ms wall, %.2f ms cpu\n",
                changed.wallMs, changed.cpuMs);

    std::printf(
        "worst median indexed search: %.2f ms wall, %.2f ms cpu (target <= 50 ms); same hits "
        "as the plain scan and the baseline: %s\n",
        worstWall, worstCpu, same ? "yes" : "NO");
    // The exit status is 0 only when all hit lists matched and the worst median CPU time is at
    // most 50 ms; wall time does not affect it.
    return same && worstCpu <= 50 ? 0 : 1;
}
