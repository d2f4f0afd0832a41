/*
 * Builds the package file name a version should have and checks that a signature's trusted comment
 * names exactly that file, plus short random suffixes for names. check_package_named compares
 * against package_file_name, so both follow install_folder and the platform's package_ending.
 */
#include "update/package.hpp"

#include <random>
#include <vector>

namespace kv {

std::string package_file_name(std::string_view version) {
    return std::string(install_folder) + "-" + std::string(version) + std::string(package_ending);
}

// Words are split at single spaces and tabs; "file:" words count with the prefix cut off, other
// words only if they end in ".tar.gz" or ".exe". With version "1.2" on Linux,
// "file:kelvora-desktop-1.2-linux-x86_64.tar.gz" gives one name equal to `want` and passes; adding
// a bare "a.exe" makes two names and fails.
Status check_package_named(std::string_view trusted_comment, std::string_view version) {
    const std::string want = package_file_name(version);
    std::vector<std::string_view> named;
    std::size_t start = 0;
    while (start < trusted_comment.size()) {
        std::size_t end = trusted_comment.find_first_of(" \t", start);
        if (end == std::string_view::npos) end = trusted_comment.size();
        std::string_view word = trusted_comment.substr(start, end - start);
        if (word.starts_with("file:")) {
            named.push_back(word.substr(5));
        } else if (word.ends_with(".tar.gz") || word.ends_with(".exe")) {
            named.push_back(word);
        }
        start = end + 1;
    }
    if (named.size() == 1 && named.front() == want) return {};
    if (named.empty()) {
        return err("the update's signature names no package (expected " + want + ")");
    }
    if (named.size() > 1) {
        return err("the update's signature names more than one package (expected " + want + ")");
    }
    return err("the update's signature was made for " + std::string(named.front()) + ", not for " +
               want);
}

std::string random_suffix() {
    static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device rd;
    std::string s;
    for (int i = 0; i < 10; ++i) s.push_back(alphabet[rd() % 36]);
    return s;
}

}  // namespace kv
