/*
 * Reads and writes the stored draft file and the JSON of its parts. The RecordInfo tables name the
 * members of each type and say which must be present, and the readers work from them.
 * write_draft_file writes the outer object by hand, so a member added to File has to go both into
 * its table and into that function. A file is accepted if it parses and has the current version.
 */
#include "collab/draft_file.hpp"

#include "collab/object_field.hpp"
#include "core/json_text_reader.hpp"
#include "core/json_writer.hpp"
#include "core/record.hpp"

namespace kelm::core {

template <>
struct RecordInfo<collab::Entity> {
    static constexpr std::string_view name = "Entity";
    static constexpr bool array_form = true;
    // The fields go through a reader of their own, read_object_field, instead of the default for
    // their type.
    static inline const auto fields =
        FieldList{field("order", &collab::Entity::order).required(),
                   field("fields", &collab::Entity::fields).required().reader(collab::read_object_field)};
};

// next_order is required along with the tables: it is stored, not worked out again from the
// entities' orders.
template <>
struct RecordInfo<collab::Draft> {
    static constexpr std::string_view name = "Draft";
    static constexpr bool array_form = true;
    static inline const auto fields = FieldList{
        field("nodes", &collab::Draft::nodes).required(), field("edges", &collab::Draft::edges).required(),
        field("flows", &collab::Draft::flows).required(), field("next_order", &collab::Draft::next_order).required()};
};

template <>
struct RecordInfo<collab::Author> {
    static constexpr std::string_view name = "Author";
    static constexpr bool array_form = true;
    // The array form names every member, a missing e-mail as null.
    static constexpr bool array_form_complete = true;
    static inline const auto fields = FieldList{
        field("name", &collab::Author::name).required(), field("email", &collab::Author::email),
        field("ops", &collab::Author::ops).required(), field("last_seq", &collab::Author::last_seq).required(),
        field("last_ms", &collab::Author::last_ms).required()};
};

// Only authors may be missing, so a file without that list still reads.
template <>
struct RecordInfo<collab::File> {
    static constexpr std::string_view name = "File";
    static inline const auto fields = FieldList{field("version", &collab::File::version).required(),
                                                 field("epoch", &collab::File::epoch).required(),
                                                 field("seq", &collab::File::seq).required(),
                                                 field("base_version", &collab::File::base_version).required(),
                                                 field("authors", &collab::File::authors),
                                                 field("draft", &collab::File::draft).required()};
};

}  // namespace kelm::core

namespace kelm::collab {

Result<Draft> read_draft_json(std::string_view text) {
    return core::read_json_text<Draft>(text);
}

Result<Draft::Table> read_entity_map_json(std::string_view text) {
    return core::read_json_text<Draft::Table>(text);
}

Result<std::vector<Author>> read_authors_json(std::string_view text) {
    return core::read_json_text<std::vector<Author>>(text);
}

Result<File> read_draft_file(std::string_view text) {
    // The service's own file: a node field as deep as an edit may carry sits
    // four levels deeper here.
    auto file = core::read_stored_json_text<File>(text);
    // The version is looked at after the whole file has been read, so a file of another shape
    // fails with the reader's error and not with "unknown draft version".
    if (!file) return file;
    if (file->version != kDraftFileVersion) return fail("unknown draft version");
    return file;
}

std::string write_draft_file(const File& file) {
    std::string out;
    core::JsonWriter w(out);
    w.begin_object();
    w.key("version");
    // Writes the current version, whatever file.version holds, so that the version check in
    // read_draft_file accepts the result.
    w.u64(kDraftFileVersion);
    w.key("epoch");
    w.string(file.epoch);
    w.key("seq");
    w.u64(file.seq);
    w.key("base_version");
    w.u64(file.base_version);
    w.key("authors");
    // The list is written even when empty, though the reader does not require it.
    w.begin_array();
    for (const auto& a : file.authors) core::write(w, a);
    w.end_array();
    // No key is written before this call: write_draft_member has to write the "draft" key as well
    // as its value, and the reader requires that member.
    write_draft_member(w, file.draft);
    w.end_object();
    return out;
}

// Uses the same Author table as the readers, so the member names stay in step with them.
nlohmann::json author_json(const Author& author) {
    return core::to_json_value(author);
}

}  // namespace kelm::collab
