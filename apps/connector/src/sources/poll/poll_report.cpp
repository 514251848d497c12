#include "sources/poll/poll_report.hpp"

#include "core/json_writer.hpp"

namespace kelm::sources::poll {

std::string PollReport::to_json_text() const {
    std::string out;
    core::JsonWriter w(out);
    w.begin_object();
    w.key("at");
    w.string(at);
    w.key("items_seen");
    w.u64(items_seen);
    w.key("items_done");
    w.u64(items_done);
    w.key("items_failed");
    w.u64(items_failed);
    w.key("items_retry");
    w.u64(items_retry);
    w.key("records");
    w.u64(records);
    w.key("error");
    if (error)
        w.string(*error);
    else
        w.null();
    w.key("notes");
    w.begin_array();
    for (const auto& note : notes) w.string(note);
    w.end_array();
    w.end_object();
    return out;
}

}  // namespace kelm::sources::poll
