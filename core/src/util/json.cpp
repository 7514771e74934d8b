/*
 * Reads typed fields from a parsed JSON object by key. The require functions throw FormatError
 * through wrongType, whose text names the key and the expected kind, while the opt functions and
 * the boolean tests return an empty or false result instead. Integers are accepted only when they
 * fit a signed 64-bit value, and requireTime adds a range check on top of requireInt.
 */
#include "util/json.h"

namespace velorin::json {

namespace {

// Builds the text from both arguments, so the key "ts" with "an integer" gives: Expected an
// integer at "ts". Being noreturn lets each caller skip a return after the failing check.
[[noreturn]] void wrongType(const char* key, const char* expected)
{
    throw FormatError(std::string("Expected ") + expected + " at \"" + key + "\"");
}

}  // namespace

std::optional<QString> optString(const Json& object, const char* key)
{
    auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return qstr(it->get_ref<const std::string&>());
}

QString requireString(const Json& object, const char* key)
{
    auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        wrongType(key, "a string");
    return qstr(it->get_ref<const std::string&>());
}

qint64 requireInt(const Json& object, const char* key)
{
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer())
        wrongType(key, "an integer");
    // A non-negative integer may be held unsigned, so a value such as 2^63 (9223372036854775808)
    // fits uint64 but not qint64; it is rejected rather than converted to a negative number.
    if (it->is_number_unsigned()) {
        auto v = it->get<std::uint64_t>();
        if (v > std::uint64_t(std::numeric_limits<qint64>::max()))
            wrongType(key, "an integer");
        return qint64(v);
    }
    return it->get<qint64>();
}

bool requireBool(const Json& object, const char* key)
{
    auto it = object.find(key);
    if (it == object.end() || !it->is_boolean())
        wrongType(key, "a boolean");
    return it->get<bool>();
}

std::optional<qint64> optInt(const Json& object, const char* key)
{
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer())
        return std::nullopt;
    // The same upper limit as requireInt, but an oversized value gives nothing instead of
    // throwing.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > std::uint64_t(INT64_MAX))
        return std::nullopt;
    return it->get<std::int64_t>();
}

bool isTrue(const Json& object, const char* key)
{
    auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

bool has(const Json& object, const char* key)
{
    auto it = object.find(key);
    // A key holding null counts as absent, so {"a": null} gives false for "a".
    return it != object.end() && !it->is_null();
}

qint64 requireTime(const Json& object, const char* key)
{
    qint64 v = requireInt(object, key);
    // Both bounds are inclusive: exactly 8,640,000,000,000,000 passes and one more throws. A
    // missing or non-integer field fails earlier, inside requireInt, with its own text.
    if (v > maxTimeMs || v < -maxTimeMs)
        throw FormatError(std::string("Time out of range at \"") + key + "\"");
    return v;
}

}  // namespace velorin::json
