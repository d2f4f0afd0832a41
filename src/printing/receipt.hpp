// Bills printed from a service page: silently on this PC's receipt printer, or through the print
// box with a tip when none is chosen or the printer fails.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kv {

struct App;
struct ReceiptGate;

// Who stands behind one receipt request, as the shell tells it.
struct ReceiptAsk {
    bool by_user = false;         // an unspent user action in the page (a click, a key)
    std::uint64_t document = 0;   // the document asking; 0: the shell cannot tell
    bool document_by_top = true;  // that document came by its own page's or our navigation
};

// Whether a receipt request may print silently. A document prints silently once; after that,
// and for a document another frame brought the window to, only a user action prints.
enum class ReceiptGateVerdict { print, printed_already, not_opened_by_page };
ReceiptGateVerdict pass_receipt_gate(ReceiptGate& gate, const ReceiptAsk& ask,
                                     const std::string& address);

// The most paper one silent receipt takes: a roll's bill of a metre, or five sheets. A page
// that runs on (a script gone wrong, a list that never ends) prints no further.
inline constexpr double receipt_paper_limit_mm = 1500.0;

// A service page asked for its page to be printed as a receipt (the print sentinel). Re-checks the
// main window's page with the navigation policy first: only an allowed https page is printed;
// anything else is dropped without a trace. UI thread; returns at once, the print reports later.
void receipt_request(App& app, const ReceiptAsk& ask = {});

// The texts of the receipt notifications, in the language of the request.
std::string receipt_tip_text(bool english);
std::string receipt_failure_text(bool english);
std::string receipt_page_left_text(bool english);

// "host" + "path" of an address, without scheme, port or query; empty when it cannot be read.
std::string page_description(std::string_view address);

}  // namespace kv
