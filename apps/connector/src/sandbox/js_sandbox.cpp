#include "sandbox/js_sandbox.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <js/Array.h>
#include <js/CallAndConstruct.h>
#include <js/CharacterEncoding.h>
#include <js/CompilationAndEvaluation.h>
#include <js/ContextOptions.h>
#include <js/Conversions.h>
#include <js/GlobalObject.h>
#include <js/Initialization.h>
#include <js/JSON.h>
#include <js/MemoryCallbacks.h>
#include <js/PropertyAndElement.h>
#include <js/Realm.h>
#include <js/SourceText.h>
#include <jsapi.h>
#include <jsfriendapi.h>

#include "core/instant.hpp"
#include "core/json_text_reader.hpp"
#include "core/machine_record.hpp"
#include "core/process_end.hpp"
#include "core/module_logger.hpp"
#include "core/text.hpp"
#include "sandbox/js_answer.hpp"
#include "sandbox/js_builtin_code.hpp"
#include "sandbox/js_engine_allocations.hpp"
#include "sandbox/js_thread_scripts.hpp"
#include "sandbox/js_watchdog.hpp"

namespace kelm::sandbox {

namespace {

using Clock = JsWatchdog::Clock;

constexpr std::string_view no_transform = "script must define a global function `transform(record, ctx)`";

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string_view trim(std::string_view s) {
    const auto b = s.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r\n\f\v") - b + 1);
}

// Engines alive in the process; the engine's own shutdown may run only
// when none is.
std::atomic<int> live_engines = 0;

// Pools released at exit end their workers shortly after.
bool engines_ended() {
    for (int i = 0; i < 200 && live_engines.load() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return live_engines.load() == 0;
}

void shut_engine_down() {
    if (engines_ended()) JS_ShutDown();
}

void init_engine_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Once per process: engines come and go on worker threads for the
        // whole life of the service. The library's own static locks must
        // not outlive an engine that still uses them, so it is shut down
        // before they are destroyed.
        if (!charge_engine_allocations())
            core::module_logger("kelm_loom::pipeline::sandbox")
                ->warn("The JavaScript engine's own allocations are not counted against the scripts' memory limit");
        if (!JS_Init()) std::abort();
        std::atexit(&shut_engine_down);
    });
}

}  // namespace

void end_process_if_scripts_run(int status) {
    if (!engines_ended()) core::end_process_now(status);
}

namespace {

const JSClass sandbox_global_class = {"global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps};

// Typed-array and ArrayBuffer contents live outside the collected heap that
// the engine's own cap bounds, so their growth is counted here: every
// constructor (also the ones `slice`, `map` and `from` reach through their
// species) charges its new bytes against the limit. A buffer the script
// keeps (in its globals, from one record to the next) stays charged: each
// call starts from the bytes of the buffers still alive, found through weak
// references that the script itself cannot reach. The script's completion
// value is the function that starts a new call's count and returns it.
constexpr const char* buffer_budget_source = R"JS((function (limit) {
  "use strict";
  const Weak = WeakRef;
  delete globalThis.WeakRef;
  delete globalThis.FinalizationRegistry;
  let used = 0;
  const live = [];
  const charge = (bytes) => {
    if (bytes > 0) {
      used += bytes;
      if (used > limit) throw new RangeError("out of memory");
    }
  };
  const lengthOf = (a) => {
    if (typeof a === "number") return a;
    if (a !== null && typeof a === "object" && !(a instanceof ArrayBuffer) && typeof a.length === "number") return a.length;
    return 0;
  };
  const guard = (name, bytesPer) => {
    const original = globalThis[name];
    if (typeof original !== "function") return;
    const guarded = new Proxy(original, {
      construct(target, args, newTarget) {
        const bytes = lengthOf(args[0]) * bytesPer;
        charge(bytes);
        const made = Reflect.construct(target, args, newTarget === guarded ? target : newTarget);
        if (bytes > 0) live.push({ ref: new Weak(made instanceof ArrayBuffer ? made : made.buffer), bytes });
        return made;
      },
    });
    Object.defineProperty(original.prototype, "constructor", { value: guarded, writable: true, configurable: true });
    Object.defineProperty(globalThis, name, { value: guarded, writable: true, configurable: true });
  };
  guard("ArrayBuffer", 1);
  for (const [name, size] of [["Int8Array", 1], ["Uint8Array", 1], ["Uint8ClampedArray", 1], ["Int16Array", 2],
      ["Uint16Array", 2], ["Int32Array", 4], ["Uint32Array", 4], ["Float32Array", 4], ["Float64Array", 8],
      ["BigInt64Array", 8], ["BigUint64Array", 8]]) guard(name, size);
  delete globalThis.SharedArrayBuffer;
  delete globalThis.WebAssembly;
  return () => {
    let kept = 0;
    let at = 0;
    for (const entry of live) {
      if (entry.ref.deref() === undefined) continue;
      live[at++] = entry;
      kept += entry.bytes;
    }
    live.length = at;
    used = kept;
    return kept;
  };
}))JS";

// The text of an engine string, or none when the engine ran out of memory.
// The engine's copy goes back through the engine's own free, which takes it
// off the script's count.
std::optional<std::string> utf8_text(JSContext* cx, JS::HandleString str) {
    JS::UniqueChars chars = JS_EncodeStringToUTF8(cx, str);
    if (!chars) return std::nullopt;
    std::string text(chars.get());
    JS_free(cx, chars.release());
    return text;
}

}  // namespace

std::uint64_t whole_millis(std::chrono::nanoseconds d) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::string describe_script_error(std::string_view message, bool interrupted, std::chrono::nanoseconds limit,
                                  std::uint64_t memory_limit_mb) {
    if (interrupted) return fmt::format("script timed out after {}ms", whole_millis(limit));
    const auto lower = lower_ascii(message);
    auto has = [&](std::string_view w) { return lower.find(w) != std::string::npos; };
    // The engine says "out of memory" and "allocation size overflow" where
    // other engines speak of allocating memory.
    if (has("out of memory") || has("allocating memory") || has("allocation size overflow"))
        return fmt::format("script exceeded the memory limit of {}MB", memory_limit_mb);
    // ... and "too much recursion" for a stack overflow.
    if (has("stack overflow") || has("maximum call stack") || has("too much recursion"))
        return "script exceeded the maximum call-stack depth";
    return std::string(message);
}

// The engine context and its deadline, shared by the sandboxes of one
// thread or owned by one.
struct JsSandbox::Context {
    JSContext* cx = nullptr;
    // Sandboxes of a shared context each bound the heap to their own realm.
    bool shared = false;
    // The deadline cell and the interrupted flag: armed and read on the
    // context's thread, polled by the interrupt check on the same thread.
    std::mutex deadline_mutex;
    std::optional<Clock::time_point> deadline;
    std::atomic<bool> interrupted = false;
    // Set where the engine runs out of its heap or the memory check stops
    // the script, even when nothing is left pending to say so: a promise
    // job's stop is dropped and the next job runs.
    bool ran_out_of_memory = false;
    std::uint64_t watchdog_token = 0;
    // The first failure of a promise job whose own reaction code threw (a
    // species constructor can make it so), for the call that ran the jobs.
    std::optional<std::string> job_failure;

    // Runs the jobs the engine cannot run by itself; without one the engine
    // stops the process at the first such job.
    struct JobPreparer final : js::ScriptEnvironmentPreparer {
        Context* owner = nullptr;
        // The closure is the engine's, built without type information the
        // sanitizer's type check could read.
        __attribute__((no_sanitize("vptr"))) void invoke(JS::HandleObject global, Closure& closure) override {
            JSContext* cx = owner->cx;
            JSAutoRealm realm(cx, global);
            if (closure(cx) || !JS_IsExceptionPending(cx)) return;
            JS::RootedValue thrown(cx);
            const bool got = JS_GetPendingException(cx, &thrown);
            JS_ClearPendingException(cx);
            if (owner->job_failure) return;
            std::string text = "uncaught exception";
            if (got) {
                JS::RootedString str(cx, JS::ToString(cx, thrown));
                if (str)
                    if (auto read = utf8_text(cx, str)) text = std::string(trim(*read));
                JS_ClearPendingException(cx);
            }
            // A thrown text made whole here is looked at while still held.
            if (!charged_allocations_fit()) owner->ran_out_of_memory = true;
            owner->job_failure = std::move(text);
        }
    } job_preparer;

    Context() {
        ++live_engines;
        ++contexts_here;
    }
    ~Context() {
        if (cx) JS_DestroyContext(cx);
        --contexts_here;
        --live_engines;
    }

    static bool interrupt_check(JSContext* cx) {
        // A script past its memory limit stops with no exception pending,
        // which reads as the engine running out of memory.
        auto* self = static_cast<Context*>(JS_GetContextPrivate(cx));
        if (!charged_allocations_fit()) {
            self->ran_out_of_memory = true;
            return false;
        }
        std::lock_guard lock(self->deadline_mutex);
        if (!self->deadline || Clock::now() < *self->deadline) return true;
        self->interrupted = true;
        // Asked again at once: the engine goes on to the next queued promise
        // job after a stopped one, and that job must stop at its first check
        // too, not run on with no interrupt left to stop it.
        JS_RequestInterruptCallback(cx);
        return false;
    }

    // Creates the engine with a heap cap; the text of a failure.
    std::optional<std::string> start(std::uint32_t heap_cap) {
        cx = JS_NewContext(heap_cap);
        if (!cx) return "js runtime: the engine could not be created";
        JS_SetContextPrivate(cx, this);
        JS_SetGCParameter(cx, JSGC_MAX_BYTES, heap_cap);
        JS_SetNativeStackQuota(cx, engine_stack_bytes);
        JS::ContextOptionsRef(cx).setWasm(false).setAsmJS(false);
        if (!js::UseInternalJobQueues(cx)) return "js runtime: the engine's job queue could not be set up";
        job_preparer.owner = this;
        js::SetScriptEnvironmentPreparer(cx, &job_preparer);
        if (!load_builtin_code(cx)) return "js runtime: the engine's built-in code did not load";
        JS_AddInterruptCallback(cx, &Context::interrupt_check);
        JS::SetOutOfMemoryCallback(
            cx, [](JSContext*, void* self) { static_cast<Context*>(self)->ran_out_of_memory = true; }, this);
        return std::nullopt;
    }

    void set_deadline(std::chrono::nanoseconds d) {
        const auto now = Clock::now();
        // A limit past the clock's range never fires.
        const auto at = d >= Clock::time_point::max() - now ? Clock::time_point::max()
                                                            : now + std::chrono::duration_cast<Clock::duration>(d);
        {
            std::lock_guard lock(deadline_mutex);
            interrupted = false;
            deadline = at;
        }
        if (at != Clock::time_point::max())
            watchdog_token = JsWatchdog::shared().arm(at, [cx = cx] { JS_RequestInterruptCallback(cx); });
    }

    // Whether the run went past its deadline: stopped at a check, or past
    // it when it returned (a long call inside the engine reaches no check).
    bool clear_deadline() {
        if (watchdog_token) JsWatchdog::shared().disarm(std::exchange(watchdog_token, 0));
        std::lock_guard lock(deadline_mutex);
        if (deadline && Clock::now() >= *deadline) interrupted = true;
        deadline.reset();
        return interrupted;
    }

    static thread_local int contexts_here;
};

thread_local int JsSandbox::Context::contexts_here = 0;

struct JsSandbox::Engine {
    std::shared_ptr<Context> context;
    JSContext* cx = nullptr;
    std::optional<JS::PersistentRootedObject> global;
    std::optional<JS::PersistentRootedValue> reset_budget;
    std::optional<JS::PersistentRootedValue> stringify;
    // The engine's blocks outside the collected heap made for this script.
    std::shared_ptr<EngineAllocationBudget> allocations;
    // Member names seen in records, up to `kept_key_ids` of them, each at
    // most `kept_key_bytes` long.
    static constexpr std::size_t kept_key_ids = 512;
    static constexpr std::size_t kept_key_bytes = 64;
    core::TextMap<JS::PersistentRootedId> key_ids;
    // The machine record's own member names, made once an engine: every
    // record the builder makes names them.
    enum class RecordKey : std::uint8_t {
        axes, machine, metadata, quality, source, spindle, status, timestamp, value_quality,
        id, name, position, unit, load, speed, alarm_code, alarm_message, state, machine_id,
    };
    static constexpr std::string_view record_key_names[] = {
        "axes", "machine", "metadata", "quality", "source", "spindle", "status", "timestamp", "valueQuality",
        "id", "name", "position", "unit", "load", "speed", "alarmCode", "alarmMessage", "state", "machineId",
    };
    static_assert(std::size(record_key_names) == static_cast<std::size_t>(RecordKey::machine_id) + 1,
                  "a name for every record key");
    std::array<std::optional<JS::PersistentRootedId>, std::size(record_key_names)> record_keys;

    explicit Engine(std::shared_ptr<Context> c) : context(std::move(c)) {}
    ~Engine() {
        // The roots go before the context that may go with them.
        for (auto& key : record_keys) key.reset();
        key_ids.clear();
        reset_budget.reset();
        stringify.reset();
        global.reset();
    }

    void set_deadline(std::chrono::nanoseconds d) { context->set_deadline(d); }
    bool clear_deadline() { return context->clear_deadline(); }

    // In a shared context the heap cap is the heap of the other realms plus
    // this script's limit, so that only its own realm's heap counts.
    void bound_heap(std::uint64_t heap_bytes) {
        if (!context->shared || !global) return;
        const std::uint64_t total = JS_GetGCParameter(cx, JSGC_BYTES);
        const std::uint64_t own = js::GetGCHeapUsageForObjectZone(*global);
        const std::uint64_t others = total > own ? total - own : 0;
        const auto cap = static_cast<std::uint32_t>(std::min<std::uint64_t>(others + heap_bytes, 0xFFFFFFFFULL));
        JS_SetGCParameter(cx, JSGC_MAX_BYTES, cap);
    }

    // The pending exception as text, cleared; an uncatchable stop leaves
    // none (the deadline's, or the engine's own out-of-memory stop).
    std::string take_exception() {
        if (!JS_IsExceptionPending(cx)) return "out of memory";
        JS::RootedValue exc(cx);
        if (!JS_GetPendingException(cx, &exc)) return "out of memory";
        JS_ClearPendingException(cx);
        JS::RootedString str(cx, JS::ToString(cx, exc));
        if (!str) {
            JS_ClearPendingException(cx);
            return "uncaught exception";
        }
        const auto text = utf8_text(cx, str);
        if (!text) {
            JS_ClearPendingException(cx);
            return "out of memory";
        }
        // A text the script threw (a rope of repeats costs it almost
        // nothing) is made whole only to be read here: its size is looked at
        // while it is still held, before a collection could free it.
        if (!charged_allocations_fit()) {
            context->ran_out_of_memory = true;
            return "out of memory";
        }
        return std::string(trim(*text));
    }

    bool transform_function(JS::MutableHandleValue out) {
        JS::RootedObject g(cx, *global);
        if (!JS_GetProperty(cx, g, "transform", out)) {
            JS_ClearPendingException(cx);
            return false;
        }
        return out.isObject() && JS::IsCallable(&out.toObject());
    }

    bool parse_json(std::string_view text, JS::MutableHandleValue out) {
        JS::RootedString s(cx, JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(text.data(), text.size())));
        return s && JS_ParseJSON(cx, s, out);
    }

    // What JSON.parse makes of the value's text, made without the text:
    // plain objects and arrays of this realm whose members are defined, not
    // set, in the order the text would hold them; every number a double,
    // a non-finite one null as its text writes it. False with an exception
    // pending, or none when the engine ran out of memory.
    bool build_value(const nlohmann::json& value, JS::MutableHandleValue out, std::size_t depth = 0) {
        using T = nlohmann::json::value_t;
        switch (value.type()) {
            case T::null: out.setNull(); return true;
            case T::boolean: out.setBoolean(value.get<bool>()); return true;
            case T::number_integer:
                out.set(JS::NumberValue(static_cast<double>(value.get<std::int64_t>())));
                return true;
            case T::number_unsigned:
                out.set(JS::NumberValue(static_cast<double>(value.get<std::uint64_t>())));
                return true;
            case T::number_float: {
                const double d = value.get<double>();
                if (std::isfinite(d))
                    out.set(JS::NumberValue(d));
                else
                    out.setNull();
                return true;
            }
            case T::string: return build_string(*value.get_ptr<const std::string*>(), out);
            case T::array: {
                if (depth >= js_record_max_depth) return refuse_value();
                JS::RootedObject array(cx, JS::NewArrayObject(cx, 0));
                if (!array) return false;
                JS::RootedValue item(cx);
                std::uint32_t index = 0;
                for (const auto& element : value) {
                    if (!build_value(element, &item, depth + 1)) return false;
                    if (!JS_DefineElement(cx, array, index++, item, JSPROP_ENUMERATE)) return false;
                }
                out.setObject(*array);
                return true;
            }
            case T::object: {
                if (depth >= js_record_max_depth) return refuse_value();
                JS::RootedObject object(cx, JS_NewPlainObject(cx));
                if (!object) return false;
                JS::RootedValue member(cx);
                JS::RootedId id(cx);
                for (const auto& [key, item] : value.items()) {
                    if (!build_value(item, &member, depth + 1)) return false;
                    if (!key_id(key, &id)) return false;
                    if (!JS_DefinePropertyById(cx, object, id, member, JSPROP_ENUMERATE)) return false;
                }
                out.setObject(*object);
                return true;
            }
            case T::binary:
            case T::discarded: break;
        }
        return refuse_value();
    }

    // What JSON.parse makes of `context_text`, made as `build_value` makes
    // that text's value; only for a context that `builds_as_is`.
    bool build_context(const ScriptContext& context, JS::MutableHandleValue out) {
        JS::RootedObject object(cx, JS_NewPlainObject(cx));
        if (!object || !define_text(object, RecordKey::machine_id, context.machine_id) ||
            !define_text(object, RecordKey::source, context.source) ||
            !define_text(object, RecordKey::timestamp, context.timestamp))
            return false;
        out.setObject(*object);
        return true;
    }

    // What `build_value` makes of `core::record_to_json_value(record)`, made
    // without that value: every object's members in the order the value's
    // maps hold them, each text, number and word as that value has it. Only
    // for a record that `record_builds_as_is`.
    bool build_record(const core::CanonicalMachineData& record, JS::MutableHandleValue out) {
        JS::RootedObject top(cx, JS_NewPlainObject(cx));
        if (!top) return false;
        JS::RootedValue member(cx);
        if (!record.axes.empty()) {
            JS::RootedObject axes(cx, JS::NewArrayObject(cx, 0));
            if (!axes) return false;
            JS::RootedObject item(cx);
            std::uint32_t index = 0;
            for (const auto& axis : record.axes) {
                item = JS_NewPlainObject(cx);
                if (!item) return false;
                if (!define_text(item, RecordKey::name, axis.name)) return false;
                build_number(axis.position, &member);
                if (!define_member(item, RecordKey::position, member)) return false;
                if (!define_text(item, RecordKey::unit, axis.unit)) return false;
                member.setObject(*item);
                if (!JS_DefineElement(cx, axes, index++, member, JSPROP_ENUMERATE)) return false;
            }
            member.setObject(*axes);
            if (!define_member(top, RecordKey::axes, member)) return false;
        }
        {
            JS::RootedObject machine(cx, JS_NewPlainObject(cx));
            if (!machine) return false;
            if (!define_text(machine, RecordKey::id, record.machine.id)) return false;
            if (record.machine.name && !define_text(machine, RecordKey::name, *record.machine.name)) return false;
            member.setObject(*machine);
            if (!define_member(top, RecordKey::machine, member)) return false;
        }
        if (!record.metadata.empty()) {
            JS::RootedObject metadata(cx, JS_NewPlainObject(cx));
            if (!metadata) return false;
            for (const auto& [key, value] : record.metadata)
                if (!build_value(value, &member, 2) || !define_member(metadata, key, member)) return false;
            member.setObject(*metadata);
            if (!define_member(top, RecordKey::metadata, member)) return false;
        }
        if (record.quality && !define_text(top, RecordKey::quality, core::data_quality_as_str(*record.quality)))
            return false;
        if (!define_text(top, RecordKey::source, record.source)) return false;
        if (record.spindle) {
            JS::RootedObject spindle(cx, JS_NewPlainObject(cx));
            if (!spindle) return false;
            if (record.spindle->load) {
                build_number(*record.spindle->load, &member);
                if (!define_member(spindle, RecordKey::load, member)) return false;
            }
            build_number(record.spindle->speed, &member);
            if (!define_member(spindle, RecordKey::speed, member)) return false;
            member.setObject(*spindle);
            if (!define_member(top, RecordKey::spindle, member)) return false;
        }
        {
            JS::RootedObject status(cx, JS_NewPlainObject(cx));
            if (!status) return false;
            const auto& s = record.status;
            if (s.alarm_code && !define_text(status, RecordKey::alarm_code, *s.alarm_code)) return false;
            if (s.alarm_message && !define_text(status, RecordKey::alarm_message, *s.alarm_message)) return false;
            if (!define_text(status, RecordKey::state, core::run_state_as_str(s.state))) return false;
            member.setObject(*status);
            if (!define_member(top, RecordKey::status, member)) return false;
        }
        if (!define_text(top, RecordKey::timestamp, core::format_rfc3339(record.timestamp))) return false;
        if (!record.value_quality.empty()) {
            JS::RootedObject marks(cx, JS_NewPlainObject(cx));
            if (!marks) return false;
            for (const auto& [key, quality] : record.value_quality)
                if (!build_string(core::data_quality_as_str(quality), &member) || !define_member(marks, key, member))
                    return false;
            member.setObject(*marks);
            if (!define_member(top, RecordKey::value_quality, member)) return false;
        }
        out.setObject(*top);
        return true;
    }

    bool build_string(std::string_view text, JS::MutableHandleValue out) {
        // Plain ASCII, the usual case, skips the engine's UTF-8 walk.
        JSString* str = is_ascii(text) ? JS_NewStringCopyN(cx, text.data(), text.size())
                                       : JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(text.data(), text.size()));
        if (!str) return false;
        out.setString(str);
        return true;
    }

    // A number as `build_value` makes the JSON value's: a non-finite one is
    // null there.
    static void build_number(double d, JS::MutableHandleValue out) {
        if (std::isfinite(d))
            out.set(JS::NumberValue(d));
        else
            out.setNull();
    }

    bool define_member(JS::HandleObject object, const std::string& key, JS::HandleValue value) {
        JS::RootedId id(cx);
        return key_id(key, &id) && JS_DefinePropertyById(cx, object, id, value, JSPROP_ENUMERATE);
    }

    bool define_text(JS::HandleObject object, RecordKey key, std::string_view text) {
        JS::RootedValue value(cx);
        return build_string(text, &value) && define_member(object, key, value);
    }

    bool define_member(JS::HandleObject object, RecordKey key, JS::HandleValue value) {
        auto& kept = record_keys[static_cast<std::size_t>(key)];
        if (!kept) {
            const std::string_view name = record_key_names[static_cast<std::size_t>(key)];
            JS::RootedString atom(cx, JS_AtomizeStringN(cx, name.data(), name.size()));
            JS::RootedId id(cx);
            if (!atom || !JS_StringToId(cx, atom, &id)) return false;
            kept.emplace(cx, id);
        }
        return JS_DefinePropertyById(cx, object, *kept, value, JSPROP_ENUMERATE);
    }

    // The property key of a member name. Records of one source repeat the
    // same names, so the keys of the first short ones are kept, rooted, for
    // the engine's life.
    bool key_id(const std::string& key, JS::MutableHandleId out) {
        if (const auto kept = key_ids.find(key); kept != key_ids.end()) {
            out.set(kept->second);
            return true;
        }
        JS::RootedString name(cx, is_ascii(key) ? JS_AtomizeStringN(cx, key.data(), key.size())
                                                : JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(key.data(), key.size())));
        if (!name || !JS_StringToId(cx, name, out)) return false;
        if (key_ids.size() < kept_key_ids && key.size() <= kept_key_bytes) key_ids.try_emplace(key, cx, out.get());
        return true;
    }

    static bool is_ascii(std::string_view text) {
        return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    }

    // A value `builds_as_is` turns away reached the builder all the same.
    bool refuse_value() {
        JS_ReportErrorASCII(cx, "the record has no JSON form the script could be given");
        return false;
    }
};

JsSandbox::JsSandbox(SandboxLimits limits, std::shared_ptr<Context> context)
    : limits_(limits), engine_(std::make_unique<Engine>(std::move(context))) {}
JsSandbox::~JsSandbox() = default;

int JsSandbox::contexts_on_this_thread() {
    return Context::contexts_here;
}

void JsSandbox::collect(const std::shared_ptr<Context>& context) {
    if (context && context->cx) JS_GC(context->cx);
}

std::uint64_t JsSandbox::heap_bytes(const std::shared_ptr<Context>& context) {
    return context && context->cx ? JS_GetGCParameter(context->cx, JSGC_BYTES) : 0;
}

Result<std::shared_ptr<JsSandbox::Context>> JsSandbox::shared_context() {
    if (Context::contexts_here > 0) return fail("js runtime: this thread already has an engine");
    init_engine_once();
    auto context = std::make_shared<Context>();
    context->shared = true;
    // Each call bounds the heap for its own script.
    if (auto failed = context->start(0xFFFFFFFFU)) return fail(std::move(*failed));
    return context;
}

Result<std::unique_ptr<JsSandbox>> JsSandbox::load_script(std::string_view script, SandboxLimits limits,
                                                          std::shared_ptr<Context> shared) {
    if (trim(script).empty()) return fail("script is empty");
    if (script.size() > max_script_bytes)
        return fail(fmt::format("script is {} bytes; the limit is {}", script.size(), max_script_bytes));

    init_engine_once();
    const std::uint64_t heap_bytes = limits.memory_limit_mb * 1'000'000ULL;
    if (!shared) {
        // The scripts this thread ran for its lanes are loaded again later.
        if (Context::contexts_here > 0) release_thread_scripts();
        shared = std::make_shared<Context>();
        const auto heap_cap = static_cast<std::uint32_t>(std::min<std::uint64_t>(heap_bytes, 0xFFFFFFFFULL));
        if (auto failed = shared->start(heap_cap)) return fail(std::move(*failed));
    }
    std::unique_ptr<JsSandbox> sandbox(new JsSandbox(limits, std::move(shared)));
    Engine& e = *sandbox->engine_;
    e.cx = e.context->cx;
    // The cap another script of a shared context left does not bound the
    // making of this one's realm; its own bound follows.
    if (e.context->shared) JS_SetGCParameter(e.cx, JSGC_MAX_BYTES, 0xFFFFFFFFU);

    JS::RealmOptions options;
    // For the buffer count only: the budget takes WeakRef away from scripts.
    options.creationOptions().setWeakRefsEnabled(JS::WeakRefSpecifier::EnabledWithoutCleanupSome);
    JS::RootedObject global(e.cx,
                            JS_NewGlobalObject(e.cx, &sandbox_global_class, nullptr, JS::FireOnNewGlobalHook, options));
    if (!global) return fail("js context: the global object could not be created");
    e.global.emplace(e.cx, global);
    e.bound_heap(heap_bytes);
    JSAutoRealm realm(e.cx, global);
    e.allocations = std::make_shared<EngineAllocationBudget>(heap_bytes);
    ChargeEngineAllocations charge(e.allocations, e.cx);
    if (!JS::InitRealmStandardClasses(e.cx)) return fail("js context: the built-in objects could not be set up");

    const auto load_limit = std::max<std::chrono::nanoseconds>(limits.timeout, std::chrono::seconds(1));
    e.set_deadline(load_limit);
    auto failed = [&](std::string message) -> Result<std::unique_ptr<JsSandbox>> {
        const bool interrupted = e.clear_deadline();
        return fail(describe_script_error(message, interrupted, load_limit, limits.memory_limit_mb));
    };

    {
        JS::CompileOptions opts(e.cx);
        opts.setFileAndLine("budget", 1);
        JS::SourceText<mozilla::Utf8Unit> src;
        JS::RootedValue make(e.cx);
        if (!src.init(e.cx, buffer_budget_source, std::strlen(buffer_budget_source), JS::SourceOwnership::Borrowed) ||
            !JS::Evaluate(e.cx, opts, src, &make))
            return failed(e.take_exception());
        JS::RootedValueArray<1> args(e.cx);
        args[0].setNumber(static_cast<double>(heap_bytes));
        JS::RootedValue reset(e.cx);
        if (!JS::Call(e.cx, JS::UndefinedHandleValue, make, args, &reset)) return failed(e.take_exception());
        e.reset_budget.emplace(e.cx, reset);
        JS::RootedValue json(e.cx);
        JS::RootedValue stringify(e.cx);
        if (!JS_GetProperty(e.cx, global, "JSON", &json) || !json.isObject()) return failed(e.take_exception());
        JS::RootedObject json_object(e.cx, &json.toObject());
        if (!JS_GetProperty(e.cx, json_object, "stringify", &stringify)) return failed(e.take_exception());
        e.stringify.emplace(e.cx, stringify);
    }

    if (script.find('\0') != std::string_view::npos) return failed("script text contains a NUL byte");
    JS::CompileOptions opts(e.cx);
    opts.setFileAndLine("eval_script", 1).setForceStrictMode();
    JS::SourceText<mozilla::Utf8Unit> src;
    JS::RootedValue ignored(e.cx);
    if (!src.init(e.cx, script.data(), script.size(), JS::SourceOwnership::Borrowed) ||
        !JS::Evaluate(e.cx, opts, src, &ignored))
        return failed(e.take_exception());
    // Jobs the top level queued are part of loading: left queued, they would
    // run inside the next call of the context, another script's included.
    e.context->job_failure.reset();
    e.context->ran_out_of_memory = false;
    js::RunJobs(e.cx);
    // A job stopped at the load's deadline left the script half set up.
    if (e.context->interrupted) return failed("");
    if (e.context->ran_out_of_memory || !charged_allocations_fit()) return failed("out of memory");
    if (auto thrown = std::exchange(e.context->job_failure, std::nullopt)) return failed(std::move(*thrown));
    JS::RootedValue fn(e.cx);
    if (!e.transform_function(&fn)) return failed(std::string(no_transform));
    if (e.clear_deadline()) return failed("");
    return sandbox;
}

CallOutcome JsSandbox::call_transform(JsRecordView record, JsContextView ctx) {
    Engine& e = *engine_;
    JSAutoRealm realm(e.cx, *e.global);
    e.bound_heap(limits_.memory_limit_mb * 1'000'000ULL);
    e.set_deadline(limits_.timeout);

    // The answer read from the engine's values, or its JSON text.
    using Answer = std::variant<nlohmann::json, std::string>;
    e.context->ran_out_of_memory = false;
    e.context->job_failure.reset();
    ChargeEngineAllocations charge(e.allocations, e.cx);
    auto run = [&]() -> std::expected<std::optional<Answer>, std::string> {
        JS::RootedValue reset(e.cx, *e.reset_budget);
        JS::RootedValue kept(e.cx);
        if (!JS::Call(e.cx, JS::UndefinedHandleValue, reset, JS::HandleValueArray::empty(), &kept))
            return std::unexpected(e.take_exception());
        // Buffers dropped since are only known dead after a collection: one
        // runs before a call would start with much of its budget taken.
        const double budget = static_cast<double>(limits_.memory_limit_mb) * 1'000'000.0;
        if (kept.isNumber() && kept.toNumber() > budget / 2) {
            JS::ClearKeptObjects(e.cx);
            JS_GC(e.cx);
            if (!JS::Call(e.cx, JS::UndefinedHandleValue, reset, JS::HandleValueArray::empty(), &kept))
                return std::unexpected(e.take_exception());
        }
        JS::RootedValueArray<2> args(e.cx);
        const auto* record_text = std::get_if<std::string_view>(&record);
        if (record_text && record_text->find('\0') != std::string_view::npos)
            return std::unexpected("record text contains a NUL byte");
        // A context given as its members is built as its text would parse,
        // unless that text decides what the script sees.
        const auto* members = std::get_if<ScriptContext>(&ctx);
        const bool build_members = members != nullptr && builds_as_is(*members);
        const std::string written = members != nullptr && !build_members ? context_text(*members) : std::string();
        const std::string_view ctx_text = members != nullptr ? written : std::get<std::string_view>(ctx);
        if (ctx_text.find('\0') != std::string_view::npos) return std::unexpected("context text contains a NUL byte");
        const auto* typed = std::get_if<const core::CanonicalMachineData*>(&record);
        const bool record_made = record_text ? e.parse_json(*record_text, args[0])
                                 : typed     ? e.build_record(**typed, args[0])
                                             : e.build_value(*std::get<const nlohmann::json*>(record), args[0]);
        const bool ctx_made = build_members ? e.build_context(*members, args[1]) : e.parse_json(ctx_text, args[1]);
        if (!record_made || !ctx_made) return std::unexpected(e.take_exception());
        JS::RootedValue fn(e.cx);
        if (!e.transform_function(&fn)) return std::unexpected(std::string(no_transform));
        JS::RootedValue result(e.cx);
        const bool called = JS::Call(e.cx, JS::UndefinedHandleValue, fn, args, &result);
        std::string thrown = called ? std::string() : e.take_exception();
        // Promise reactions the call queued run now, under its limits, also
        // when it threw: left queued, they would run inside whichever call
        // of the context comes next, another script's included.
        js::RunJobs(e.cx);
        // A job stopped at the memory limit ends with nothing pending; the
        // call must not answer as if it had not run out.
        if (e.context->ran_out_of_memory || !charged_allocations_fit())
            return std::unexpected(std::string("out of memory"));
        if (!called) return std::unexpected(std::move(thrown));
        if (auto failed = std::exchange(e.context->job_failure, std::nullopt))
            return std::unexpected(std::move(*failed));
        if (result.isNullOrUndefined()) return std::optional<Answer>();
        if (auto read = read_plain_answer(e.cx, result)) return std::optional<Answer>(std::move(*read));
        // The built-in stringify as it was before the script ran: it tells
        // a value without a JSON form (undefined back) from one with.
        JS::RootedValue stringify(e.cx, *e.stringify);
        JS::RootedValue text(e.cx);
        if (!JS::Call(e.cx, JS::UndefinedHandleValue, stringify, JS::HandleValueArray(result), &text))
            return std::unexpected(e.take_exception());
        if (!text.isString()) return std::unexpected("transform returned a non-serializable value");
        JS::RootedString str(e.cx, text.toString());
        auto chars = utf8_text(e.cx, str);
        if (!chars) return std::unexpected(e.take_exception());
        return std::optional<Answer>(std::move(*chars));
    };
    auto outcome = run();
    // Code reached after the call (the answer's toJSON or getters, the
    // budget's reset) may have queued jobs too: they run within this call.
    js::RunJobs(e.cx);
    if (outcome && (e.context->ran_out_of_memory || !charged_allocations_fit()))
        outcome = std::unexpected(std::string("out of memory"));
    if (outcome)
        if (auto failed = std::exchange(e.context->job_failure, std::nullopt))
            outcome = std::unexpected(std::move(*failed));
    // The budget's look at its weak references kept their buffers alive
    // for this call only.
    JS::ClearKeptObjects(e.cx);
    const bool interrupted = e.clear_deadline();
    if (!outcome) {
        auto message = describe_script_error(outcome.error(), interrupted, limits_.timeout, limits_.memory_limit_mb);
        const bool recycle = interrupted || message.find("memory limit") != std::string::npos;
        return TransformError{std::move(message), recycle};
    }
    // The call returned, but a promise job it queued ran into the deadline:
    // the record does not pass on a script that ran out of time.
    if (interrupted) return TransformError{describe_script_error({}, true, limits_.timeout, 0), true};
    if (!*outcome) return NoRecord{};
    if (auto* read = std::get_if<nlohmann::json>(&**outcome)) return std::move(*read);
    auto value = core::parse_json_text(std::get<std::string>(**outcome));
    if (!value) return TransformError{fmt::format("transform returned invalid JSON: {}", value.error().message), false};
    return std::move(*value);
}

}  // namespace kelm::sandbox
