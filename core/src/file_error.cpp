/*
 * Builds a FileError's German text from its kind, inserting the carried id, limit, count or
 * content type; for core it passes on the wrapped CoreError's own text.
 */
#include "core/src/file_error.hpp"

#include <fmt/format.h>

namespace corvane::core {

std::string FileError::message() const {
    switch (kind_) {
        case Kind::not_found: return fmt::format("Datei {} existiert nicht", value_);
        case Kind::too_large: return fmt::format("Datei ist größer als {} Bytes", value_);
        case Kind::storage_full: return "Speicher der Instanz ist voll";
        case Kind::user_storage_full: return "Eigener Speicherplatz ist aufgebraucht";
        case Kind::type_not_allowed: return fmt::format("Dateityp {} ist nicht erlaubt", content_type_);
        case Kind::not_an_image: return "Datei ist kein Bild";
        case Kind::in_use: return fmt::format("Datei {} wird schon verwendet", value_);
        case Kind::too_many_attachments: return fmt::format("höchstens {} Anhänge je Nachricht", value_);
        case Kind::core: return core_.message();
    }
    // Reached only by a kind value outside the enum, and then the text is empty.
    return {};
}

}  // namespace corvane::core
