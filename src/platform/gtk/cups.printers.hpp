// The spooler on Linux: CUPS, reached at the server the CUPS client library is pointed at
// (CUPS_SERVER, client.conf or the local scheduler's socket).
#pragma once

#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/printers.hpp"

namespace kv::gtk {

// Each question to CUPS, and each write of a ticket, fails when CUPS says nothing for
// `answer_limit_s` seconds. Questions asked before a ticket goes out must end well inside the
// time its caller waits for the ticket.
inline constexpr double cups_question_limit_s = 10.0;
std::unique_ptr<Printers> make_cups_printers(double answer_limit_s = cups_question_limit_s);

// One document for CUPS: the job's name as the queue shows it, the format ("application/pdf",
// CUPS_FORMAT_RAW...) and job options ("media" ...).
struct CupsDocument {
    std::string title;
    const char* format = nullptr;
    std::vector<std::pair<std::string, std::string>> options;
};

// Sends `data` to `printer` as one job, if the queue is there and prints now, and follows the
// job until the scheduler says what became of it (FollowLimits). `started` hears the job's id
// before its first byte goes. Blocks: never on the UI thread.
Status print_followed(const std::string& printer, std::span<const std::uint8_t> data,
                      const CupsDocument& doc, const FollowLimits& limits,
                      const SpoolJobStarted& started, double question_limit_s);

// Drops names that are not UTF-8 and sorts the rest stably by their full Unicode lower-case form,
// compared as UTF-8 bytes; equal forms keep their order and duplicates stay.
void sort_printer_names(std::vector<std::string>& names);

}  // namespace kv::gtk
