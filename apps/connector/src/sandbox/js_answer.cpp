#include "sandbox/js_answer.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include <js/Array.h>
#include <js/Id.h>
#include <js/Object.h>
#include <js/PropertyAndElement.h>
#include <js/PropertyDescriptor.h>
#include <js/Proxy.h>
#include <js/Realm.h>
#include <js/String.h>
#include <jsapi.h>
#include <jsfriendapi.h>

#include "core/utf8.hpp"
#include "sandbox/js_engine_allocations.hpp"

namespace kelm::sandbox {
namespace {

using nlohmann::json;

// Integers up to 2^53 print as themselves; past it JSON.stringify prints
// the shortest digits that read back, padded with zeros, which the text
// road then reads as another integer.
constexpr double kExactIntegers = 9007199254740992.0;

// The class of the engine's plain objects: one of the library's constants,
// learnt from the first object made, not made again for every answer.
const JSClass* plain_object_class(JSContext* cx) {
    static std::atomic<const JSClass*> known{nullptr};
    if (const JSClass* cls = known.load(std::memory_order_acquire)) return cls;
    JS::RootedObject probe(cx, JS_NewPlainObject(cx));
    if (!probe) return nullptr;
    known.store(JS::GetClass(probe), std::memory_order_release);
    return JS::GetClass(probe);
}

class PlainReader {
public:
    explicit PlainReader(JSContext* cx) : cx_(cx), to_json_(cx) {}

    bool start() {
        // The name every object is asked for, made a key once per answer.
        JS::RootedString to_json(cx_, JS_AtomizeString(cx_, "toJSON"));
        if (!to_json || !JS_StringToId(cx_, to_json, &to_json_)) return false;
        object_proto_ = JS::GetRealmObjectPrototype(cx_);
        array_proto_ = JS::GetRealmArrayPrototype(cx_);
        if (!object_proto_ || !array_proto_) return false;
        plain_class_ = plain_object_class(cx_);
        if (!plain_class_) return false;
        // A toJSON either prototype holds (or inherits) would be called for
        // every object of the answer.
        JS::RootedObject object_proto(cx_, object_proto_);
        JS::RootedObject array_proto(cx_, array_proto_);
        return !has_to_json(object_proto) && !has_to_json(array_proto);
    }

    // False where the text road must decide.
    bool read(JS::HandleValue v, json& out, std::size_t depth) {
        if (++values_ > js_answer_max_values) return false;
        if (v.isNull()) {
            out = nullptr;
            return true;
        }
        if (v.isBoolean()) {
            out = v.toBoolean();
            return true;
        }
        if (v.isInt32()) {
            const std::int32_t i = v.toInt32();
            out = i < 0 ? json(static_cast<std::int64_t>(i)) : json(static_cast<std::uint64_t>(i));
            return true;
        }
        if (v.isDouble()) return number(v.toDouble(), out);
        if (v.isString()) {
            out = json::string_t();
            return utf8(v.toString(), *out.get_ptr<json::string_t*>());
        }
        if (!v.isObject() || depth >= js_answer_max_depth) return false;
        JS::RootedObject obj(cx_, &v.toObject());
        if (js::IsProxy(obj) || JS::IsCallable(obj)) return false;
        bool is_array = false;
        if (!JS::IsArrayObject(cx_, obj, &is_array)) return failed();
        return is_array ? array(obj, out, depth) : object(obj, out, depth);
    }

private:
    bool failed() {
        JS_ClearPendingException(cx_);
        return false;
    }

    bool has_to_json(JS::HandleObject obj) {
        bool found = true;
        if (!JS_HasOwnPropertyById(cx_, obj, to_json_, &found)) {
            JS_ClearPendingException(cx_);
            return true;
        }
        return found;
    }

    bool proto_is(JS::HandleObject obj, JSObject* want) {
        JS::RootedObject proto(cx_);
        if (!JS_GetPrototype(cx_, obj, &proto)) return failed();
        return proto == want;
    }

    // The number the text road reads back from JSON.stringify's text.
    static bool number(double d, json& out) {
        if (!std::isfinite(d)) {
            out = nullptr;
            return true;
        }
        if (d != std::trunc(d)) {
            out = d;
            return true;
        }
        if (std::fabs(d) >= kExactIntegers) return false;
        // -0 prints as "0", which reads back as the unsigned 0.
        out = d < 0 ? json(static_cast<std::int64_t>(d)) : json(static_cast<std::uint64_t>(d));
        return true;
    }

    // A value the text road would give the same: own data properties only.
    bool own_data(JS::HandleObject obj, JS::HandleId id, JS::MutableHandleValue value) {
        JS::Rooted<mozilla::Maybe<JS::PropertyDescriptor>> desc(cx_);
        if (!JS_GetOwnPropertyDescriptorById(cx_, obj, id, &desc)) return failed();
        if (desc.isNothing() || !desc->isDataDescriptor()) return false;
        value.set(desc->value());
        return true;
    }

    // A member JSON.stringify leaves out of an object (or writes as null in
    // an array).
    static bool left_out(const JS::Value& v) {
        return v.isUndefined() || v.isSymbol() || (v.isObject() && JS::IsCallable(&v.toObject()));
    }

    bool array(JS::HandleObject obj, json& out, std::size_t depth) {
        if (!proto_is(obj, array_proto_) || has_to_json(obj)) return false;
        std::uint32_t length = 0;
        if (!JS::GetArrayLength(cx_, obj, &length)) return failed();
        if (length > js_answer_max_values) return false;
        out = json(json::value_t::array);
        auto& items = *out.get_ptr<json::array_t*>();
        items.reserve(length);
        JS::RootedId id(cx_);
        JS::RootedValue element(cx_);
        for (std::uint32_t i = 0; i < length; ++i) {
            id = JS::PropertyKey::Int(static_cast<std::int32_t>(i));
            if (!own_data(obj, id, &element)) return false;
            if (left_out(element)) {
                items.emplace_back(nullptr);
                continue;
            }
            if (!read(element, items.emplace_back(), depth + 1)) return false;
        }
        return true;
    }

    bool object(JS::HandleObject obj, json& out, std::size_t depth) {
        if (JS::GetClass(obj) != plain_class_ || !proto_is(obj, object_proto_) || has_to_json(obj))
            return false;
        JS::RootedIdVector ids(cx_);
        {
            // The vector's block goes back to the allocator from our code.
            const UnchargedEngineAllocations keys_uncharged;
            if (!js::GetPropertyKeys(cx_, obj, JSITER_OWNONLY, &ids)) return failed();
        }
        out = json(json::value_t::object);
        auto& members = *out.get_ptr<json::object_t*>();
        JS::RootedId id(cx_);
        JS::RootedValue member(cx_);
        std::string key;
        for (std::size_t i = 0; i < ids.length(); ++i) {
            id = ids[i];
            if (!own_data(obj, id, &member)) return false;
            if (left_out(member)) continue;
            if (id.isInt()) {
                key = std::to_string(id.toInt());
            } else if (!id.isString() || !utf8(id.toString(), key)) {
                return false;
            }
            // Own keys are unique and mostly come in the order the record was
            // built in, which is the map's: the end is the usual place.
            const auto at = members.emplace_hint(members.end(), std::move(key), json());
            if (!read(member, at->second, depth + 1)) return false;
        }
        return true;
    }

    // The string's UTF-8; false for a lone surrogate, which the text road
    // writes as an escape its reader refuses.
    bool utf8(JSString* str, std::string& out) {
        JS::RootedString rooted(cx_, str);
        JSLinearString* linear = JS_EnsureLinearString(cx_, rooted);
        if (!linear) return failed();
        JS::AutoCheckCannotGC nogc;
        const std::size_t length = JS::GetLinearStringLength(linear);
        bytes_ += length;
        if (bytes_ > js_answer_max_bytes) return false;
        out.clear();
        const auto ascii = [](auto c) { return c < 0x80; };
        if (JS::LinearStringHasLatin1Chars(linear)) {
            const JS::Latin1Char* chars = JS::GetLatin1LinearStringChars(nogc, linear);
            if (std::all_of(chars, chars + length, ascii)) {
                out.resize_and_overwrite(length, [&](char* buf, std::size_t) {
                    if (length != 0) std::memcpy(buf, chars, length);
                    return length;
                });
                return true;
            }
            out.reserve(length * 2);
            for (std::size_t i = 0; i < length; ++i) core::append_utf8(out, chars[i]);
            return true;
        }
        const char16_t* chars = JS::GetTwoByteLinearStringChars(nogc, linear);
        if (std::all_of(chars, chars + length, ascii)) {
            out.resize(length);
            std::copy(chars, chars + length, out.begin());
            return true;
        }
        out.reserve(length * 3);
        for (std::size_t i = 0; i < length; ++i) {
            char32_t c = chars[i];
            if (c >= 0xD800 && c <= 0xDFFF) {
                if (c >= 0xDC00 || i + 1 >= length || chars[i + 1] < 0xDC00 || chars[i + 1] > 0xDFFF) return false;
                c = 0x10000 + ((c - 0xD800) << 10) + (chars[++i] - 0xDC00);
            }
            core::append_utf8(out, c);
        }
        return true;
    }

    JSContext* cx_;
    JS::RootedId to_json_;
    JSObject* object_proto_ = nullptr;
    JSObject* array_proto_ = nullptr;
    const JSClass* plain_class_ = nullptr;
    std::size_t values_ = 0;
    std::size_t bytes_ = 0;
};

}  // namespace

std::optional<json> read_plain_answer(JSContext* cx, JS::HandleValue answer) {
    PlainReader reader(cx);
    if (!reader.start()) {
        JS_ClearPendingException(cx);
        return std::nullopt;
    }
    json out;
    if (!reader.read(answer, out, 0)) return std::nullopt;
    return out;
}

}  // namespace kelm::sandbox
