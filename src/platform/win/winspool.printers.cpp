#include "platform/win/winspool.printers.hpp"

#include <windows.h>
#include <winspool.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/files.hpp"
#include "platform/win/win.text.hpp"

namespace kv::win {

namespace {

// The system's message for `code`, then " (os error N)".
std::string os_error(DWORD code) {
    return os_error_text(static_cast<int>(code));
}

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

// An open printer, closed on every path.
class Printer {
  public:
    Printer() = default;
    Printer(const Printer&) = delete;
    Printer& operator=(const Printer&) = delete;
    ~Printer() {
        if (handle_) ClosePrinter(handle_);
    }
    HANDLE* out() { return &handle_; }
    HANDLE get() const { return handle_; }

  private:
    HANDLE handle_ = nullptr;
};

// A started document: ended on every path, or thrown away when the stream broke off, so that no
// half-written ticket stays in the queue.
class Document {
  public:
    explicit Document(HANDLE printer) : printer_(printer) {}
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;
    ~Document() {
        if (abort_) {
            AbortPrinter(printer_);
        } else {
            EndDocPrinter(printer_);
        }
    }
    void abort() { abort_ = true; }

  private:
    HANDLE printer_;
    bool abort_ = false;
};

class Page {
  public:
    explicit Page(HANDLE printer) : printer_(printer) {}
    Page(const Page&) = delete;
    Page& operator=(const Page&) = delete;
    ~Page() { EndPagePrinter(printer_); }

  private:
    HANDLE printer_;
};

class WinspoolPrinters final : public Printers {
  public:
    std::vector<std::string> list_installed_printers() override {
        constexpr DWORD flags = PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS;
        DWORD needed = 0;
        DWORD count = 0;
        // Asking with no buffer fails by design; it only tells the size.
        EnumPrintersW(flags, nullptr, 4, nullptr, 0, &needed, &count);
        if (needed == 0) return {};
        std::vector<BYTE> buffer(needed);
        if (!EnumPrintersW(flags, nullptr, 4, buffer.data(), needed, &needed, &count)) {
            (void)GetLastError();
            return {};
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
        auto name = to_wide(printer);
        if (!name) return err("printer not found (" + os_error(ERROR_NO_UNICODE_TRANSLATION) + ")");
        std::wstring doc_name = to_wide(spool_doc_name).value_or(L"");
        std::wstring data_type = L"RAW";

        Printer handle;
        if (!OpenPrinterW(name->data(), handle.out(), nullptr) || !handle.get()) {
            return err("printer not found (" + os_error(GetLastError()) + ")");
        }
        DOC_INFO_1W info{doc_name.data(), nullptr, data_type.data()};
        if (StartDocPrinterW(handle.get(), 1, reinterpret_cast<LPBYTE>(&info)) == 0) {
            return err("printer refused the job (" + os_error(GetLastError()) + ")");
        }
        Document document(handle.get());
        if (!StartPagePrinter(handle.get())) return err("printer refused the job");
        Page page(handle.get());

        // A short write continues from where the spooler stopped; an empty stream writes
        // nothing and leaves one empty page.
        std::size_t offset = 0;
        while (offset < data.size()) {
            const auto n = static_cast<DWORD>(spool_chunk(data.size() - offset));
            DWORD written = 0;
            if (!WritePrinter(handle.get(), const_cast<std::uint8_t*>(data.data() + offset), n,
                              &written) ||
                written == 0) {
                const DWORD code = GetLastError();
                document.abort();
                return err("printer stopped taking the ticket (" + os_error(code) + ")");
            }
            offset += written;
        }
        return {};
    }
};

}  // namespace

std::unique_ptr<Printers> make_winspool_printers() {
    return std::make_unique<WinspoolPrinters>();
}

}  // namespace kv::win
