// Downloads: the update manifest and the packages, served as files from one folder that a test
// (or the demo) fills with a manifest and minisign-signed packages.
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "standin/standin.hpp"

namespace kv::standin {

void install_downloads(Service& s) {
    s.route("GET", R"(/downloads/desktop/([A-Za-z0-9][A-Za-z0-9._-]*))",
            [&s](const httplib::Request& req, httplib::Response& res) {
                const std::string& dir = s.options().downloads_dir;
                const std::filesystem::path file =
                    std::filesystem::path(dir) / req.matches[1].str();
                std::error_code ec;
                if (dir.empty() || !std::filesystem::is_regular_file(file, ec)) {
                    res.status = 404;
                    res.set_content(R"({"error":"not found"})", "application/json");
                    return;
                }
                std::ifstream in(file, std::ios::binary);
                std::stringstream bytes;
                bytes << in.rdbuf();
                const bool json = file.extension() == ".json";
                res.set_content(bytes.str(), json ? "application/json" : "application/gzip");
            });
}

}  // namespace kv::standin
