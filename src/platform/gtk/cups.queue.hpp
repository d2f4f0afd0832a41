// What CUPS says about one queue and the jobs in it. GTK's print path hands a page to CUPS and
// calls the job done whatever CUPS answered: a queue that refuses jobs, or one that is stopped
// and only holds them, still reads as printed. These questions let the silent print find out.
// They block: never call them on the UI thread.
#pragma once

#include <string>
#include <vector>

#include "base/result.hpp"

namespace kv::gtk {

struct QueueState {
    bool found = false;
    bool accepting = false;
    bool stopped = false;
    std::string message;  // the queue's own state message, may be empty
    std::string media;    // the paper the queue prints on unless told otherwise (a PWG name)
};

// How long CUPS may take to answer one question. A print server that accepts the connection and
// then says nothing must not keep a receipt waiting for ever.
inline constexpr double cups_answer_limit_s = 30.0;

// The queue named exactly `printer`; not found when CUPS does not know it. An error when CUPS
// cannot be asked or does not answer within `limit_s`.
Result<QueueState> query_queue(const std::string& printer, double limit_s = cups_answer_limit_s);

struct QueueJob {
    int id = 0;
    int state = 0;  // IPP job-state: 3 pending ... 7 canceled, 8 aborted, 9 completed
    std::string title;
};

// Every job CUPS still knows for `printer`, finished ones included, lowest id first.
Result<std::vector<QueueJob>> queue_jobs(const std::string& printer,
                                         double limit_s = cups_answer_limit_s);

}  // namespace kv::gtk
