// The script the main window injects at document start into the top frame of every page it
// loads. Service pages cannot reach the command bridge; this script turns what they cannot do
// inside the window (new windows, receipt printing) into navigations to the two sentinel
// addresses, which the navigation policy intercepts.
#pragma once

#include <string>

namespace kv {

std::string service_page_script();

}  // namespace kv
