#pragma once

#include <cstdint>
#include <string>

#include "core/src/errors.hpp"
#include "core/src/ids.hpp"

namespace corvane::core {

// A refused file operation: upload checks, access by id, image conversion and
// the attachment rules of message sending. The API layer maps each kind to its
// own status and code; `core` is answered as the core error it carries.
class FileError {
public:
    enum class Kind : std::uint8_t {
        not_found = 0,
        too_large = 1,
        storage_full = 2,
        user_storage_full = 3,
        type_not_allowed = 4,
        not_an_image = 5,
        in_use = 6,
        too_many_attachments = 7,
        core = 8,
    };

    static FileError not_found(FileId file) { return FileError{Kind::not_found, file}; }
    static FileError too_large(std::uint64_t limit_bytes) { return FileError{Kind::too_large, limit_bytes}; }
    static FileError storage_full() { return FileError{Kind::storage_full}; }
    static FileError user_storage_full() { return FileError{Kind::user_storage_full}; }
    static FileError type_not_allowed(std::string content_type) {
        FileError e{Kind::type_not_allowed};
        e.content_type_ = std::move(content_type);
        return e;
    }
    static FileError not_an_image() { return FileError{Kind::not_an_image}; }
    static FileError in_use(FileId file) { return FileError{Kind::in_use, file}; }
    static FileError too_many_attachments(std::uint64_t limit) {
        return FileError{Kind::too_many_attachments, limit};
    }
    static FileError core(CoreError error) {
        FileError e{Kind::core};
        e.core_ = error;
        return e;
    }
    // A core refusal is a file refusal wherever a file rule calls a core one.
    FileError(CoreError error) : kind_(Kind::core), core_(error) {}  // NOLINT(google-explicit-constructor)

    FileError() = default;

    Kind kind() const { return kind_; }
    // The file id, byte limit or count the kind carries; 0 otherwise.
    std::uint64_t value() const { return value_; }
    const std::string& content_type() const { return content_type_; }
    const CoreError& core_error() const { return core_; }

    // The German display text; a wrapped core error shows its own text.
    std::string message() const;

    bool operator==(const FileError&) const = default;

private:
    explicit FileError(Kind kind, std::uint64_t value = 0) : kind_(kind), value_(value) {}

    Kind kind_ = Kind::not_found;
    std::uint64_t value_ = 0;
    std::string content_type_;
    CoreError core_;
};

}  // namespace corvane::core
