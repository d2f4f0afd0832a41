// Finding the WebView2 runtime and starting its environment. The loader (WebView2Loader.dll) is
// loaded at run time from the program's own folder, so a PC without it, or without the runtime,
// gets a message instead of a program that does not start.
#pragma once

#include <windows.h>

#include "WebView2.h"

#include <filesystem>
#include <functional>
#include <string>

#include "base/result.hpp"

namespace kv::win {

// The installed runtime's version; the reason there is none otherwise.
Result<std::string> webview2_runtime_version();

// Starts the environment with the profile under `user_data` and the local scheme registered.
// `done` runs later on this thread (the message loop must run) with the environment, or the
// error text; it owns the reference it is given.
Status create_environment(const std::filesystem::path& user_data,
                          std::function<void(Result<ICoreWebView2Environment*>)> done);

}  // namespace kv::win
