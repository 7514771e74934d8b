#pragma once

// JSON on the wire and on disk: nlohmann's ordered_json keeps keys in insertion
// order, which every written form relies on. Small helpers convert between its
// UTF-8 std::string and Qt's QString and read typed fields.

#include <QByteArray>
#include <QString>

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>

namespace velorin {

using Json = nlohmann::ordered_json;

// A malformed input (wire, file); its text is what callers log or pass on.
class FormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    explicit FormatError(const QString& text) : std::runtime_error(text.toStdString()) {}
};

inline QString qstr(const std::string& s) {
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

inline std::string ustr(const QString& s) {
    return s.toStdString();
}

// The text of an error for logs and messages.
inline QString errorText(const std::exception& e) {
    return QString::fromUtf8(e.what());
}

namespace json {

// The string at `key`, or nothing when absent, null or not a string.
std::optional<QString> optString(const Json& object, const char* key);
// The string at `key`, or the empty string when absent, null or not a string.
inline QString stringOrEmpty(const Json& object, const char* key) {
    return optString(object, key).value_or(QString());
}
// The string at `key`; throws FormatError when absent or not a string.
QString requireString(const Json& object, const char* key);
// The integer at `key`; throws FormatError when absent or not an integer.
qint64 requireInt(const Json& object, const char* key);
// The integer at `key`, or nothing when absent, not an integer or beyond 64 bits signed.
std::optional<qint64> optInt(const Json& object, const char* key);
// The boolean at `key`; throws FormatError when absent or not a boolean.
bool requireBool(const Json& object, const char* key);
// True only when the value at `key` is exactly the JSON true.
bool isTrue(const Json& object, const char* key);
// A present key whose value is not null.
bool has(const Json& object, const char* key);

// A stored time in milliseconds; throws FormatError outside +-8.64e15 ms.
qint64 requireTime(const Json& object, const char* key);
constexpr qint64 maxTimeMs = 8'640'000'000'000'000;

}  // namespace json
}  // namespace velorin
