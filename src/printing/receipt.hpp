// Bills printed from a service page: silently on this PC's receipt printer, or through the print
// box with a tip when none is chosen or the printer fails.
#pragma once

#include <string>
#include <string_view>

namespace kv {

struct App;

// A service page asked for its page to be printed as a receipt (the print sentinel). Re-checks the
// main window's page with the navigation policy first: only an allowed https page is printed;
// anything else is dropped without a trace. UI thread; returns at once, the print reports later.
void receipt_request(App& app);

// The texts of the two receipt notifications, in the language of the request.
std::string receipt_tip_text(bool english);
std::string receipt_failure_text(bool english);

// "host" + "path" of an address, without scheme, port or query; empty when it cannot be read.
std::string page_description(std::string_view address);

}  // namespace kv
