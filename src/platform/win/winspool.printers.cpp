#include "platform/win/winspool.printers.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/files.hpp"
#include "platform/win/win.text.hpp"
#include "platform/win/winspool.follow.hpp"

namespace kv::win {

namespace {

// Lower case for sorting. Windows offers only the one-letter mapping here (U+0130 stays one
// letter), which orders names the same way in every case but that one.
std::string sort_key(const std::wstring& name) {
    const int n = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, name.c_str(),
                                static_cast<int>(name.size()), nullptr, 0, nullptr, nullptr, 0);
    if (n <= 0) return to_utf8(name).value_or("");
    std::wstring lower(static_cast<std::size_t>(n), L'\0');
    LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, name.c_str(),
                  static_cast<int>(name.size()), lower.data(), n, nullptr, nullptr, 0);
    return to_utf8(lower).value_or("");
}

// A started document: ended when finished, otherwise thrown away on every path, so that no
// half-written ticket stays in the queue.
class Document {
  public:
    Document(const SpoolCalls& calls, HANDLE printer) : calls_(calls), printer_(printer) {}
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;
    ~Document() {
        if (open_) calls_.abort_doc(printer_);
    }
    // Ends the document; a spooler that refuses to end it has thrown it away.
    bool finish() {
        open_ = false;
        if (calls_.end_doc(printer_)) return true;
        const DWORD code = GetLastError();
        calls_.abort_doc(printer_);
        SetLastError(code);
        return false;
    }

  private:
    const SpoolCalls& calls_;
    HANDLE printer_;
    bool open_ = true;
};

// The data type a queue takes raw bytes under: v4 (XPS) drivers know only "XPS_PASS". A driver
// that cannot be asked is taken for a classic one.
std::wstring raw_data_type(const SpoolCalls& calls, HANDLE printer) {
    DWORD needed = 0;
    calls.get_printer_driver(printer, nullptr, 8, nullptr, 0, &needed);
    if (needed == 0) return L"RAW";
    std::vector<BYTE> buffer(needed);
    if (!calls.get_printer_driver(printer, nullptr, 8, buffer.data(), needed, &needed)) {
        return L"RAW";
    }
    const auto* info = reinterpret_cast<const DRIVER_INFO_8W*>(buffer.data());
    return (info->dwPrinterDriverAttributes & printer_driver_xps) ? L"XPS_PASS" : L"RAW";
}

struct Sent {
    DWORD id = 0;
};

class WinspoolPrinters final : public Printers {
  public:
    explicit WinspoolPrinters(const SpoolCalls& calls) : c_(calls) {}

    std::vector<std::string> list_installed_printers() override {
        auto names = installed_printers();
        return names ? std::move(*names) : std::vector<std::string>{};
    }

    Result<std::vector<std::string>> installed_printers() override {
        constexpr DWORD flags = PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS;
        DWORD needed = 0;
        DWORD count = 0;
        // Asking with no buffer fails by design; it only tells the size.
        if (c_.enum_printers(flags, nullptr, 4, nullptr, 0, &needed, &count)) {
            return std::vector<std::string>{};
        }
        if (needed == 0) {
            const DWORD code = GetLastError();
            if (code == ERROR_INSUFFICIENT_BUFFER || code == ERROR_SUCCESS) {
                return std::vector<std::string>{};
            }
            return err("the print service did not list its printers: " + spool_error(code));
        }
        std::vector<BYTE> buffer(needed);
        if (!c_.enum_printers(flags, nullptr, 4, buffer.data(), needed, &needed, &count)) {
            return err("the print service did not list its printers: " +
                       spool_error(GetLastError()));
        }
        const auto* info = reinterpret_cast<const PRINTER_INFO_4W*>(buffer.data());
        std::vector<std::pair<std::string, std::string>> keyed;
        for (DWORD i = 0; i < count; ++i) {
            if (!info[i].pPrinterName) continue;
            const std::wstring wide(info[i].pPrinterName);
            auto name = to_utf8(wide);
            if (!name) continue;
            keyed.emplace_back(sort_key(wide), std::move(*name));
        }
        std::stable_sort(keyed.begin(), keyed.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<std::string> names;
        names.reserve(keyed.size());
        for (auto& [key, name] : keyed) names.push_back(std::move(name));
        return names;
    }

    Status spool_raw(const std::string& printer, std::span<const std::uint8_t> data) override {
        SpoolPrinter handle(c_);
        if (auto opened = handle.open(printer); !opened) return opened;
        auto sent = send(handle.get(), printer, data, {});
        if (!sent) return err(sent.error());
        return {};
    }

    Status queue_ready(const std::string& printer) override {
        SpoolPrinter handle(c_);
        if (auto opened = handle.open(printer); !opened) return opened;
        return printer_ready(c_, handle.get());
    }

    Status spool_raw_printed(const std::string& printer, std::span<const std::uint8_t> data,
                             const FollowLimits& limits, const SpoolJobStarted& started) override {
        SpoolPrinter handle(c_);
        if (auto opened = handle.open(printer); !opened) return opened;
        if (auto ready = printer_ready(c_, handle.get()); !ready) return ready;
        // Nothing for the printer: the queue is known to be there and ready.
        if (data.empty()) return {};
        // Told of changes from before the job exists, so that none of its own is missed.
        JobChanges changes(c_, handle.get());
        auto sent = send(handle.get(), printer, data, started);
        if (!sent) return err(sent.error());
        return follow_job(c_, handle.get(), changes, *sent, limits, false);
    }

    Status job_printed(const SpoolJob& job, const FollowLimits& limits) override {
        SpoolPrinter handle(c_);
        if (auto opened = handle.open(job.printer); !opened) {
            // With its queue, every job of it is gone; a spooler that cannot be reached is
            // another matter.
            if (handle.last_error() == ERROR_INVALID_PRINTER_NAME) {
                return err(follow_words::gone("the printer is no longer installed"));
            }
            return err(follow_words::cannot_ask(opened.error()));
        }
        JobChanges changes(c_, handle.get());
        return follow_job(c_, handle.get(), changes, job, limits, true);
    }

  private:
    // One raw job holding exactly `data`, its identity told to `started` before any byte goes.
    Result<SpoolJob> send(HANDLE printer_handle, const std::string& printer,
                          std::span<const std::uint8_t> data, const SpoolJobStarted& started) {
        std::wstring doc_name = to_wide(spool_doc_name).value_or(L"");
        std::wstring data_type = raw_data_type(c_, printer_handle);
        DOC_INFO_1W info{doc_name.data(), nullptr, data_type.data()};
        const DWORD id = c_.start_doc(printer_handle, 1, reinterpret_cast<LPBYTE>(&info));
        if (id == 0) return err("printer refused the job (" + spool_error(GetLastError()) + ")");
        Document document(c_, printer_handle);
        SpoolJob job{static_cast<int>(id), {}, printer, std::string(spool_doc_name), 0};
        if (auto seen = look_job(c_, printer_handle, id); seen.known) job.created = seen.submitted;
        if (started) started(job);

        if (!c_.start_page(printer_handle)) {
            return err("printer refused the job (" + spool_error(GetLastError()) + ")");
        }
        // A short write continues from where the spooler stopped.
        std::size_t offset = 0;
        while (offset < data.size()) {
            const auto n = static_cast<DWORD>(spool_chunk(data.size() - offset));
            DWORD written = 0;
            if (!c_.write(printer_handle, const_cast<std::uint8_t*>(data.data() + offset), n,
                          &written) ||
                written == 0) {
                return err("printer stopped taking the ticket (" + spool_error(GetLastError()) +
                           ")");
            }
            offset += written;
        }
        if (!c_.end_page(printer_handle) || !document.finish()) {
            return err("printer stopped taking the ticket (" + spool_error(GetLastError()) + ")");
        }
        return job;
    }

    SpoolCalls c_;
};

DWORD WINAPI wait_or_sleep(HANDLE handle, DWORD ms) {
    if (!handle || handle == INVALID_HANDLE_VALUE) {
        Sleep(ms);
        return WAIT_TIMEOUT;
    }
    return WaitForSingleObject(handle, ms);
}

}  // namespace

const SpoolCalls& system_spool_calls() {
    static const SpoolCalls calls{
        &::EnumPrintersW,
        &::OpenPrinterW,
        &::ClosePrinter,
        &::GetPrinterW,
        &::GetPrinterDriverW,
        &::StartDocPrinterW,
        &::StartPagePrinter,
        &::WritePrinter,
        &::EndPagePrinter,
        &::EndDocPrinter,
        &::AbortPrinter,
        &::GetJobW,
        &::SetJobW,
        &::FindFirstPrinterChangeNotification,
        &::FindNextPrinterChangeNotification,
        &::FindClosePrinterChangeNotification,
        &::FreePrinterNotifyInfo,
        &wait_or_sleep,
    };
    return calls;
}

std::unique_ptr<Printers> make_winspool_printers(const SpoolCalls& calls) {
    return std::make_unique<WinspoolPrinters>(calls);
}

}  // namespace kv::win
