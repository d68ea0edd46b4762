/*
 * Gives each test its own directory, made by mkdtemp under the system temporary directory, and
 * deletes it with all its contents when the object goes out of scope.
 */
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace corvane::server::persist::testing {

// A fresh directory per test, removed afterwards, so tests never see each other's files.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "corvane-persist-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ignored;
        // Owner rights are restored first, so a test that left the directory unreadable or
        // unwritable does not stop its removal.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const char* name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

}  // namespace corvane::server::persist::testing
