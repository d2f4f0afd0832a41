// What a followed ticket's outcome is called, whichever spooler followed it. The print log, the
// service's done reports and the cashier's notices read the same on every system, so the words
// live here once; each spooler backend only decides which of them applies.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/printers.hpp"

namespace kv::follow_words {

// `word` in brackets, or `fallback` when there is no word.
inline std::string said(const std::string& word, std::string_view fallback) {
    return " (" + (word.empty() ? std::string(fallback) : word) + ")";
}

inline std::string seconds_text(std::chrono::milliseconds d) {
    return std::to_string((d.count() + 999) / 1000) + " s";
}

// The queue cannot print now.
inline std::string printer_stopped(const std::string& word) {
    return "printer is stopped" + said(word, "paused");
}
inline std::string printer_not_taking_jobs(const std::string& word) {
    return "printer is not taking jobs" + said(word, "rejecting jobs");
}

// Someone, or the spooler, ended the job before it printed.
inline std::string cancelled(const std::string& word) {
    return "the ticket was cancelled at the print service" + said(word, "cancelled");
}
inline std::string gave_up(const std::string& word) {
    return "the print service gave up on the ticket" + said(word, "aborted");
}

// The job stopped and was removed: while its bytes may have been on their way, or before.
inline std::string stopped_part_way(const std::string& word) {
    return "printer stopped part-way through the ticket; part of it may have printed" +
           said(word, "stopped");
}
inline std::string holding(const std::string& word) {
    return "printer is holding the ticket" + said(word, "held");
}

// Removed at the waiting bound: none of it can have left.
inline std::string not_printed(const std::string& word) {
    return "printer did not print the ticket" + said(word, "no word from the printer");
}
inline std::string not_printed_no_answer(const std::string& error) {
    return "printer did not print the ticket (the print service stopped answering: " + error + ")";
}

// Stopped at the sending bound, so that it cannot come out later: some of it may be on paper.
inline std::string not_confirmed(std::chrono::milliseconds waited, const std::string& word) {
    return "printer took the ticket but did not finish it within " + seconds_text(waited) +
           "; it was stopped so that it cannot print later, and part of it may have printed" +
           said(word, "no word from the printer");
}

// Ended by someone else, or given up by the spooler, after its bytes started to go.
inline std::string cancelled_while_sending(const std::string& word) {
    return "the ticket was cancelled at the print service while it was being sent; part or all "
           "of it may have printed" +
           said(word, "cancelled");
}
inline std::string gave_up_part_way(const std::string& word) {
    return "the print service gave up on the ticket part-way; part of it may have printed" +
           said(word, "aborted");
}

// The spooler would not remove a job that did not finish.
inline std::string could_not_stop(const std::string& word) {
    return "printer did not finish the ticket and the print service would not stop it; it may "
           "still print later" +
           said(word, "no word from the printer");
}

// A job asked about later (after a restart) that the spooler no longer has, or whose number now
// belongs to another job: never taken for printed, never touched.
inline std::string gone(const std::string& why) {
    return std::string(spool_job_gone) + (why.empty() ? std::string() : "; " + why);
}

// The job left the queue with nothing said about it: not known to have printed, nor not to.
inline std::string left_without_word(const std::string& last) {
    return gone("it left the queue, and whether it printed is not confirmed" +
                (last.empty() ? std::string() : " (" + last + ")"));
}

// The spooler's job of that number is another one now.
inline std::string not_ours(const std::string& last) {
    return gone("its number now belongs to another job, and whether it printed is not confirmed" +
                (last.empty() ? std::string() : " (" + last + ")"));
}

// The spooler took the ticket but answers no question about its jobs.
inline std::string cannot_tell(const std::string& error) {
    return "the print service cannot tell what became of the ticket (" + error + ")";
}

// The spooler could not be asked.
inline std::string cannot_ask(const std::string& error) {
    return "the print service cannot be asked about the ticket (" + error + ")";
}

}  // namespace kv::follow_words
