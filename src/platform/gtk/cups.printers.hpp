// The spooler on Linux: CUPS, reached at the server the CUPS client library is pointed at
// (CUPS_SERVER, client.conf or the local scheduler's socket).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/printers.hpp"

namespace kv::gtk {

// Each question to CUPS, and each write of a ticket, fails when CUPS says nothing for
// `answer_limit_s` seconds.
std::unique_ptr<Printers> make_cups_printers(double answer_limit_s = 30.0);

// Drops names that are not UTF-8 and sorts the rest stably by their full Unicode lower-case form,
// compared as UTF-8 bytes; equal forms keep their order and duplicates stay.
void sort_printer_names(std::vector<std::string>& names);

}  // namespace kv::gtk
