// A fresh folder under the system temp folder, removed with everything in it at the end of scope.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

namespace kv::test {

// Owns one freshly made folder. If every attempt to make it fails, path_ stays empty and the
// destructor removes nothing.
class TempDir {
  public:
    TempDir() {
#ifdef _WIN32
        // No mkdtemp: a random name, made only if nobody has it yet.
        std::random_device random;
        // Stops at the first name that could be made, or after 100 tries.
        for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
            auto candidate = std::filesystem::temp_directory_path() /
                             ("kvtest." + std::to_string(random() % 1000000000u));
            std::error_code ec;
            // create_directory returns false for a name that already exists, so another process's
            // folder is never taken. The error_code keeps failures from throwing.
            if (std::filesystem::create_directory(candidate, ec)) path_ = candidate;
        }
#else
        // mkdtemp replaces the six X's in place, so it needs the writable buffer of a std::string.
        // On success tmpl holds the path it made.
        std::string tmpl = (std::filesystem::temp_directory_path() / "kvtest.XXXXXX").string();
        if (::mkdtemp(tmpl.data())) path_ = tmpl;
#endif
    }
    // Copying is deleted so that only one object ever removes the folder.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ec;
        // Takes an error_code so the destructor never throws, even if something in the folder
        // cannot be removed.
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

// Makes any missing parent folders first. trunc replaces whatever the file held before.
inline void write_file(const std::filesystem::path& p, std::string_view bytes) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Reads the whole file as raw bytes. A file that cannot be opened reads as an empty string.
inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace kv::test
