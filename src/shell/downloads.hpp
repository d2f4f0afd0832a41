// Downloads the service pages ask for. The shop's own exports (bills, reports) are saved; a page
// may not drop files on the PC by itself: only the main window's top document, showing a page the
// navigation policy lets stay, after a user action there.
#pragma once

#include <string>

#include "platform/shell.hpp"

namespace kv {

struct App;

// Whether the window's document may save this download. UI thread.
bool allow_download(App& app, const std::string& label, const DownloadRequest& request);

// Tells the user where a download went (or that it could not be saved), in the native language.
void download_done(App& app, const std::string& file_name, bool saved);

// The notification texts, {} standing for the file's name.
inline constexpr const char* download_saved_en = "Saved in Downloads: {}";
inline constexpr const char* download_saved_bn = "ডাউনলোড ফোল্ডারে রাখা হয়েছে: {}";
inline constexpr const char* download_failed_en = "Could not save {}";
inline constexpr const char* download_failed_bn = "{} রাখা যায়নি";

}  // namespace kv
