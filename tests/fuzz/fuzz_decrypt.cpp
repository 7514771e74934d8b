// The receiving side of an encrypted channel. The input is a sequence of records:
//   byte op, two bytes length (big-endian), then that many bytes.
// op even: the bytes arrive as a received frame as they are (forged frames);
// op odd:  the other side seals the bytes as a frame of kind op >> 1 first, so the
//          parsing behind the authentication check sees arbitrary plaintexts.
// A failed frame ends the channel, as it does for real; the next record then starts on
// a fresh pair of ciphers. Sealed frames must come out as they went in.

#include "protocol.h"
#include "secure_channel.h"

#include <QtEndian>

#include <cstdint>
#include <cstdlib>
#include <memory>

using namespace velorin;

namespace {

void check(bool condition) {
    if (!condition)
        std::abort();
}

const QByteArray keyA(32, '\x0a');
const QByteArray keyB(32, '\x0b');

struct Pair {
    FrameCipher sender{keyA, keyB};
    FrameCipher receiver{keyB, keyA};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto pair = std::make_unique<Pair>();
    size_t at = 0;
    while (size - at >= 3) {
        const uint8_t op = data[at];
        const size_t length =
            std::min<size_t>(qFromBigEndian<quint16>(data + at + 1), size - at - 3);
        const QByteArrayView bytes(reinterpret_cast<const char*>(data + at + 3), qsizetype(length));
        at += 3 + length;

        const bool sealed = op & 1;
        const quint8 kind = op >> 1;
        QByteArray frame;
        if (sealed) {
            frame = pair->sender.sealFrame(kind, {bytes});
            check(qFromBigEndian<quint32>(frame.constData()) == quint32(frame.size() - 4));
            frame.remove(0, 4);
        } else {
            frame = bytes.toByteArray();
        }

        try {
            const ChannelMessage message = pair->receiver.openFrame(frame);
            if (message.json) {
                check(message.json->is_object());
                if (sealed)
                    check(kind == controlFrameKind && decodeJson(bytes) == *message.json);
            } else {
                check(message.fileId.size() == chunkFileIdSize);
                if (sealed)
                    check(kind == chunkFrameKind &&
                          message.fileId == QString::fromLatin1(bytes.first(chunkFileIdSize)) &&
                          message.data == bytes.sliced(chunkFileIdSize).toByteArray());
            }
        } catch (const FormatError&) {
            // A forged frame may fail in any way; a sealed one only when its content is
            // not a valid message of its kind.
            if (sealed && kind == chunkFrameKind && bytes.size() >= chunkFileIdSize) {
                bool ascii = true;
                for (char c : bytes.first(chunkFileIdSize))
                    ascii = ascii && uchar(c) < 128;
                check(!ascii);
            }
            check(!(sealed && kind == controlFrameKind && [&] {
                try {
                    decodeJson(bytes);
                    return true;
                } catch (const FormatError&) {
                    return false;
                }
            }()));
            pair = std::make_unique<Pair>();
        }
    }
    return 0;
}
