#include "platform/gtk/cups.follow.hpp"

#include <algorithm>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include <sys/socket.h>

#include "printing/follow_words.hpp"

namespace kv::gtk {

std::string ipp_text(ipp_t* response, const char* name) {
    ipp_attribute_t* a = ippFindAttribute(response, name, IPP_TAG_ZERO);
    if (!a) return {};
    std::string out;
    for (int i = 0; i < ippGetCount(a); ++i) {
        const char* v = ippGetString(a, i, nullptr);
        if (!v || !*v || std::strcmp(v, "none") == 0) continue;
        if (!out.empty()) out += ", ";
        out += v;
    }
    return out;
}

namespace {

// The queue named in a job's printer URI ("ipp://host/printers/NAME", the name %-encoded).
std::string queue_of(const std::string& uri) {
    char scheme[32], user[256], host[256], resource[1024];
    int port = 0;
    if (httpSeparateURI(HTTP_URI_CODING_ALL, uri.c_str(), scheme, sizeof scheme, user, sizeof user,
                        host, sizeof host, &port, resource, sizeof resource) < HTTP_URI_STATUS_OK) {
        return {};
    }
    const char* slash = std::strrchr(resource, '/');
    return slash ? slash + 1 : resource;
}

struct JobState {
    bool answered = false;  // the scheduler answered the question
    bool known = true;      // false: the scheduler does not know a job of that number
    int state = 0;          // ipp_jstate_t
    int impressions = 0;    // job-impressions-completed: the backend has started sending
    std::string reasons;    // job-state-reasons, as keywords
    std::string message;    // job-printer-state-message, else the reasons
    std::string error;      // why the scheduler could not be asked
    // What makes the job of that number the one it is.
    std::string uuid;
    std::string printer;
    std::string name;
    std::int64_t created = 0;
};

JobState job_state(http_t* http, int id) {
    char uri[HTTP_MAX_URI];
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0,
                     "/jobs/%d", id);
    ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri);
    static const char* const wanted[] = {"job-state",
                                         "job-state-reasons",
                                         "job-printer-state-message",
                                         "job-impressions-completed",
                                         "job-media-sheets-completed",
                                         "job-uuid",
                                         "job-printer-uri",
                                         "job-name",
                                         "time-at-creation"};
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                  int(std::size(wanted)), nullptr, wanted);
    IppPtr response(cupsDoRequest(http, request, "/"));
    JobState j;
    if (cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) {
        j.answered = true;
        j.known = false;
        return j;
    }
    if (!response || cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE) {
        j.error = cups_error();
        return j;
    }
    ipp_t* r = response.get();
    j.answered = true;
    j.state = ippGetInteger(ippFindAttribute(r, "job-state", IPP_TAG_ENUM), 0);
    for (const char* count : {"job-impressions-completed", "job-media-sheets-completed"}) {
        if (ipp_attribute_t* a = ippFindAttribute(r, count, IPP_TAG_INTEGER)) {
            j.impressions = std::max(j.impressions, ippGetInteger(a, 0));
        }
    }
    j.reasons = ipp_text(r, "job-state-reasons");
    j.message = ipp_text(r, "job-printer-state-message");
    if (j.message.empty()) j.message = j.reasons;
    if (ipp_attribute_t* a = ippFindAttribute(r, "job-uuid", IPP_TAG_URI)) {
        if (const char* v = ippGetString(a, 0, nullptr)) j.uuid = v;
    }
    if (ipp_attribute_t* a = ippFindAttribute(r, "job-printer-uri", IPP_TAG_URI)) {
        if (const char* v = ippGetString(a, 0, nullptr)) j.printer = queue_of(v);
    }
    if (ipp_attribute_t* a = ippFindAttribute(r, "job-name", IPP_TAG_NAME)) {
        if (const char* v = ippGetString(a, 0, nullptr)) j.name = v;
    }
    if (ipp_attribute_t* a = ippFindAttribute(r, "time-at-creation", IPP_TAG_INTEGER)) {
        j.created = ippGetInteger(a, 0);
    }
    return j;
}

// Whether the scheduler's job of `job`'s number is `job`. Its unique name decides when both
// sides have one; a job recorded without it (by an older version) must match in queue, name and
// creation time, as far as those were recorded.
bool is_ours(const SpoolJob& job, const JobState& j) {
    if (!job.uuid.empty() && !j.uuid.empty()) return job.uuid == j.uuid;
    if (!job.uuid.empty()) return false;  // we knew its unique name; this job has none
    if (!j.printer.empty() && j.printer != job.printer) return false;
    if (!job.name.empty() && j.name != job.name) return false;
    if (job.created != 0 && j.created != job.created) return false;
    return true;
}

// Cancels `job` over `http`, having checked right before that the job of its number is still
// ours and not finished. A job that is another's is left alone.
bool cancel_checked(http_t* http, const SpoolJob& job) {
    const JobState j = job_state(http, job.id);
    if (!j.answered || !j.known || !is_ours(job, j)) return false;
    if (j.state >= IPP_JSTATE_CANCELED) return false;
    return cupsCancelJob2(http, job.printer.c_str(), job.id, 0) <= IPP_STATUS_OK_CONFLICTING;
}

// The queue's own word on its state, when it says one ("The printer may not exist or is
// unavailable at this time.").
std::string queue_message(http_t* http, const std::string& printer) {
    char uri[HTTP_MAX_URI];
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0,
                     "/printers/%s", printer.c_str());
    ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
    static const char* const wanted[] = {"printer-state-message", "printer-state-reasons"};
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 2, nullptr,
                  wanted);
    IppPtr response(cupsDoRequest(http, request, "/"));
    if (!response || cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE) return {};
    std::string m = ipp_text(response.get(), "printer-state-message");
    return m.empty() ? ipp_text(response.get(), "printer-state-reasons") : m;
}

Status could_not_stop(const std::string& word) {
    return err(follow_words::could_not_stop(word));
}

}  // namespace

std::string cups_error() {
    const char* text = cupsLastErrorString();
    if (text && *text) return text;
    return ippErrorString(cupsLastError());
}

HttpPtr connect_cups(std::string& error, double limit_s) {
    HttpPtr http(httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                              static_cast<int>(limit_s * 1000), nullptr));
    if (!http) {
        error = "the print service at " + std::string(cupsServer()) +
                " cannot be reached: " + cups_error();
        return http;
    }
    // Without a callback, a request or a write that hears nothing for this long fails: a print
    // service that takes the connection and then says nothing must not hold a ticket, or the
    // Printers window's list, for ever.
    httpSetTimeout(http.get(), limit_s, nullptr, nullptr);
    return http;
}

SpoolJob describe_new_job(http_t* http, int id, const std::string& printer,
                          const std::string& name) {
    SpoolJob job{id, {}, printer, name, 0};
    const JobState j = job_state(http, id);
    if (!j.answered || !j.known) return job;
    job.uuid = j.uuid;
    job.created = j.created;
    return job;
}

JobEnds::JobEnds(const std::string& printer, std::chrono::seconds lease, double question_limit_s) {
    std::string ignored;
    HttpPtr http = connect_cups(ignored, question_limit_s);
    if (!http) return;
    char uri[HTTP_MAX_URI];
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0,
                     "/printers/%s", printer.c_str());
    ipp_t* request = ippNewRequest(IPP_OP_CREATE_PRINTER_SUBSCRIPTIONS);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                 cupsUser());
    // Pulled by us, never pushed anywhere; kept no longer than we listen, so that one left behind
    // by a run that ended abruptly goes by itself.
    ippAddString(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-pull-method", nullptr,
                 "ippget");
    ippAddString(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-events", nullptr,
                 "job-completed");
    ippAddInteger(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_INTEGER, "notify-lease-duration",
                  int(std::max<std::chrono::seconds::rep>(lease.count(), 1)));
    IppPtr response(cupsDoRequest(http.get(), request, "/"));
    if (!response || cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE) return;
    if (ipp_attribute_t* a =
            ippFindAttribute(response.get(), "notify-subscription-id", IPP_TAG_INTEGER)) {
        id_ = ippGetInteger(a, 0);
        http_ = std::move(http);
    }
}

JobEnds::JobEnds(JobEnds&& other) noexcept
    : http_(std::move(other.http_)), id_(std::exchange(other.id_, 0)) {}

JobEnds& JobEnds::operator=(JobEnds&& other) noexcept {
    if (this != &other) {
        JobEnds old(std::move(*this));
        http_ = std::move(other.http_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

JobEnds::~JobEnds() {
    if (id_ <= 0 || !http_) return;
    ipp_t* request = ippNewRequest(IPP_OP_CANCEL_SUBSCRIPTION);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                 "ipp://localhost/");
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                 cupsUser());
    ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-id", id_);
    // Should this fail, the lease ends it.
    IppPtr response(cupsDoRequest(http_.get(), request, "/"));
}

namespace {

// How `job` ended, as the events of subscriptions `ids` tell.
std::optional<JobEnds::End> end_in(http_t* http, const std::vector<int>& ids, const SpoolJob& job) {
    if (ids.empty()) return std::nullopt;
    ipp_t* request = ippNewRequest(IPP_OP_GET_NOTIFICATIONS);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                 "ipp://localhost/");
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                 cupsUser());
    ippAddIntegers(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-ids",
                   int(ids.size()), ids.data());
    const std::vector<int> from_first(ids.size(), 1);
    ippAddIntegers(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-sequence-numbers",
                   int(from_first.size()), from_first.data());
    ippAddBoolean(request, IPP_TAG_OPERATION, "notify-wait", 0);
    IppPtr response(cupsDoRequest(http, request, "/"));
    if (!response || cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE) return std::nullopt;

    // One event per group. Events carry the job's number and name, not its unique name: one of
    // our number is taken for ours only with our job's name and not before our job was made (a
    // scheduler that restarted may have given the number to another job since).
    struct Event {
        std::string kind, name;
        int job = 0, state = 0, impressions = 0;
        std::int64_t at = 0;
    };
    std::optional<JobEnds::End> found;
    auto take = [&](const Event& e) {
        if (e.kind != "job-completed" || e.job != job.id) return;
        if (!job.name.empty() && e.name != job.name) return;
        if (job.created != 0 && e.at != 0 && e.at < job.created) return;
        found = JobEnds::End{e.state, e.impressions};
    };
    Event e;
    bool in_event = false;
    for (ipp_attribute_t* a = ippFirstAttribute(response.get()); a;
         a = ippNextAttribute(response.get())) {
        const char* name = ippGetName(a);
        if (ippGetGroupTag(a) != IPP_TAG_EVENT_NOTIFICATION || !name) {
            if (in_event) take(e);
            e = Event{};
            in_event = false;
            continue;
        }
        in_event = true;
        const std::string n = name;
        if (n == "notify-subscribed-event") {
            if (const char* v = ippGetString(a, 0, nullptr)) e.kind = v;
        } else if (n == "job-id" || n == "notify-job-id") {
            e.job = ippGetInteger(a, 0);
        } else if (n == "job-state") {
            e.state = ippGetInteger(a, 0);
        } else if (n == "job-name") {
            if (const char* v = ippGetString(a, 0, nullptr)) e.name = v;
        } else if (n == "job-impressions-completed") {
            e.impressions = ippGetInteger(a, 0);
        } else if (n == "printer-up-time") {
            e.at = ippGetInteger(a, 0);
        }
    }
    if (in_event) take(e);
    return found;
}

// Our subscriptions to the ends of `printer`'s jobs, a run that ended abruptly left behind
// included (their leases end them).
std::vector<int> our_subscriptions(http_t* http, const std::string& printer) {
    char uri[HTTP_MAX_URI];
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0,
                     "/printers/%s", printer.c_str());
    ipp_t* request = ippNewRequest(IPP_OP_GET_SUBSCRIPTIONS);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                 cupsUser());
    ippAddBoolean(request, IPP_TAG_OPERATION, "my-subscriptions", 1);
    IppPtr response(cupsDoRequest(http, request, "/"));
    std::vector<int> ids;
    if (!response || cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE) return ids;
    for (ipp_attribute_t* a = ippFirstAttribute(response.get()); a;
         a = ippNextAttribute(response.get())) {
        const char* name = ippGetName(a);
        if (name && std::strcmp(name, "notify-subscription-id") == 0 &&
            ippGetValueTag(a) == IPP_TAG_INTEGER) {
            ids.push_back(ippGetInteger(a, 0));
        }
    }
    return ids;
}

}  // namespace

std::optional<JobEnds::End> JobEnds::end_of(const SpoolJob& job) const {
    if (id_ <= 0 || !http_) return std::nullopt;
    return end_in(http_.get(), {id_}, job);
}

std::chrono::seconds follow_lease(const FollowLimits& limits) {
    using namespace std::chrono;
    return duration_cast<seconds>(limits.waiting + limits.sending) + seconds(60);
}

bool cancel_if_ours(const SpoolJob& job, double question_limit_s) {
    std::string ignored;
    HttpPtr http = connect_cups(ignored, question_limit_s);
    return http && cancel_checked(http.get(), job);
}

// See FollowLimits: a job that can still be stopped before any byte of it left is cancelled once
// it waited too long, so that it cannot come out later as a duplicate of a ticket printed again
// by hand; one whose bytes may be on their way is cancelled only at its own, longer bound, and
// reported as what it is: it may have printed in part.
Status follow_job(http_t* http, const SpoolJob& job, const FollowLimits& limits,
                  const JobEnds& ends, double question_limit_s) {
    using namespace std::chrono;
    const auto start = steady_clock::now();
    bool sending = false;  // the backend reached the printer: bytes may be on their way
    std::string last;      // the latest word on the job
    int refused = 0;       // cancels that did not take
    // A job that could not be cancelled is looked at again: it may have ended just then (and is
    // reported as it ended) or may still print later (and is reported so).
    auto cancelled = [&] {
        if (cancel_checked(http, job)) return true;
        ++refused;
        return false;
    };
    const auto look_again = [&] { return refused < 3; };
    auto word = [&](const std::string& fallback) { return last.empty() ? fallback : last; };
    // How the job ended, from the scheduler's job or its word on the job's end.
    auto ended = [&](int state) -> std::optional<Status> {
        switch (state) {
            case IPP_JSTATE_COMPLETED:
                return Status{};
            case IPP_JSTATE_CANCELED:
                // Not by us: a queue deleted or renamed cancels its jobs, also one whose bytes
                // already reached the printer.
                if (sending) {
                    return err(follow_words::cancelled_while_sending(last));
                }
                return err(follow_words::cancelled(last));
            case IPP_JSTATE_ABORTED:
                if (sending) {
                    return err(follow_words::gave_up_part_way(last));
                }
                return err(follow_words::gave_up(last));
            default:
                return std::nullopt;
        }
    };
    for (;;) {
        const JobState j = job_state(http, job.id);
        if (j.answered && !j.known) {
            // The scheduler dropped the job: it keeps no history, or it lost its state. Its word
            // on the job's end, if it gave one, says how.
            auto end = ends.end_of(job);
            // A run that ended abruptly while it followed the job may have heard its end.
            if (!end) end = end_in(http, our_subscriptions(http, job.printer), job);
            if (end) {
                if (end->impressions > 0) sending = true;
                if (auto outcome = ended(end->state)) return *outcome;
            }
            return err(follow_words::left_without_word(last));
        }
        if (j.answered && !is_ours(job, j)) {
            // The scheduler lost our job and gave its number to another: that job is left alone.
            return err(follow_words::not_ours(last));
        }
        if (j.answered) {
            if (!j.message.empty()) last = j.message;
            if (j.impressions > 0) sending = true;
            if (auto outcome = ended(j.state)) return *outcome;
            if (j.state == IPP_JSTATE_HELD || j.state == IPP_JSTATE_STOPPED) {
                // A job still being received is held for a moment; any other hold waits for a
                // person, or for a retry that would print the ticket late.
                const bool incoming = j.state == IPP_JSTATE_HELD &&
                                      j.reasons.find("job-incoming") != std::string::npos;
                if (!incoming) {
                    if (!cancelled() && look_again()) continue;
                    if (refused >= 3) return could_not_stop(word("held"));
                    if (sending) {
                        return err(follow_words::stopped_part_way(last));
                    }
                    if (j.state == IPP_JSTATE_STOPPED) {
                        return err(follow_words::printer_stopped(word("stopped")));
                    }
                    return err(follow_words::holding(last));
                }
            }
        }
        const auto waited = duration_cast<milliseconds>(steady_clock::now() - start);
        if (!sending && waited >= limits.waiting) {
            if (!j.answered) {
                // Only a job known to be ours is cancelled: asked afresh.
                (void)cancel_if_ours(job, question_limit_s);
                return err(follow_words::not_printed_no_answer(j.error));
            }
            if (!cancelled() && look_again()) continue;
            if (refused >= 3) return could_not_stop(word("no word from the printer"));
            if (last.empty()) last = queue_message(http, job.printer);
            return err(follow_words::not_printed(last));
        }
        if (sending && waited >= limits.sending) {
            // Left alone, the job might still come out after the cook printed the ticket again:
            // it is stopped here, and what may already be on paper is said.
            if (!cancelled() && look_again()) continue;
            if (refused >= 3) return could_not_stop(word("no word from the printer"));
            return err(follow_words::not_confirmed(waited, last));
        }
        // Most tickets are done within a few tens of milliseconds: look often at first.
        const auto pause = waited < seconds(1) ? milliseconds(10) : milliseconds(100);
        std::this_thread::sleep_for(pause);
    }
}

}  // namespace kv::gtk
