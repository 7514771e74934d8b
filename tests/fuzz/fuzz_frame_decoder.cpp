// The frame decoder against a plain whole-stream reading of the same bytes: the input is
// cut into chunks at points chosen by its first bytes (frames are sometimes left untaken
// before the next chunk), and the frames, the failure and the bytes left pending must
// match.

#include "protocol.h"

#include <QtEndian>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

using namespace velorin;

namespace {

struct Reading {
    std::vector<QByteArray> frames;
    bool tooLarge = false;
    qsizetype pending = 0;
};

Reading readWhole(const QByteArray& stream) {
    Reading r;
    qsizetype at = 0;
    while (stream.size() - at >= 4) {
        const quint32 n = qFromBigEndian<quint32>(stream.constData() + at);
        if (n > maxFrameSize) {
            r.tooLarge = true;
            return r;
        }
        if (stream.size() - at - 4 < qsizetype(n))
            break;
        r.frames.push_back(stream.mid(at + 4, qsizetype(n)));
        at += 4 + qsizetype(n);
    }
    r.pending = stream.size() - at;
    return r;
}

void check(bool condition) {
    if (!condition)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    // Byte 0: chunk size pattern; byte 1: whether lengths in the stream are clamped so
    // that most frames are well-formed.
    const uint8_t cut = data[0];
    const bool clamp = data[1] & 1;
    QByteArray stream(reinterpret_cast<const char*>(data + 2), qsizetype(size - 2));
    if (clamp) {
        // Reduce every length field the plain reading meets to something the rest of the
        // stream can hold, so the fuzzer explores frame sequences, not only large lengths.
        qsizetype at = 0;
        while (stream.size() - at >= 4) {
            const quint32 room = quint32(stream.size() - at - 4);
            quint32 n = qFromBigEndian<quint32>(stream.constData() + at);
            n = room == 0 ? 0 : n % (room + 1);
            qToBigEndian<quint32>(n, stream.data() + at);
            at += 4 + qsizetype(n);
        }
    }

    const Reading expected = readWhole(stream);

    FrameDecoder decoder;
    std::vector<QByteArray> frames;
    bool tooLarge = false;
    quint32 state = cut;
    qsizetype at = 0;
    try {
        while (at < stream.size()) {
            state = state * 1103515245u + 12345u;
            const qsizetype length = std::min<qsizetype>(
                1 + qsizetype((state >> 16) % (cut % 8 == 0 ? 3 : 300)), stream.size() - at);
            decoder.feed(stream.mid(at, length));
            at += length;
            // Now and then the next chunk comes before every frame has been taken.
            if ((state >> 8) % 4 != 0 || at == stream.size()) {
                while (std::optional<QByteArrayView> frame = decoder.next())
                    frames.push_back(frame->toByteArray());
            }
        }
    } catch (const FormatError& e) {
        tooLarge = QByteArray(e.what()).startsWith("Frame too large: ");
        check(tooLarge);
        check(decoder.failed());
    }

    check(tooLarge == expected.tooLarge);
    check(frames == expected.frames);
    if (!tooLarge)
        check(decoder.pendingBytes() == expected.pending);
    return 0;
}
