// The spooler on Windows: winspool, called directly. Built only into the Windows backend.
#pragma once

#include <windows.h>
#include <winspool.h>

#include <memory>

#include "platform/printers.hpp"

namespace kv::win {

// Every winspool call the backend makes, so that tests can stand in for a spooler whose queues
// pause, go offline or run out of paper, and whose jobs print, stall or are deleted by hand:
// Wine's spooler shows none of that.
struct SpoolCalls {
    decltype(&::EnumPrintersW) enum_printers = nullptr;
    decltype(&::OpenPrinterW) open_printer = nullptr;
    decltype(&::ClosePrinter) close_printer = nullptr;
    decltype(&::GetPrinterW) get_printer = nullptr;
    decltype(&::GetPrinterDriverW) get_printer_driver = nullptr;
    decltype(&::StartDocPrinterW) start_doc = nullptr;
    decltype(&::StartPagePrinter) start_page = nullptr;
    decltype(&::WritePrinter) write = nullptr;
    decltype(&::EndPagePrinter) end_page = nullptr;
    decltype(&::EndDocPrinter) end_doc = nullptr;
    decltype(&::AbortPrinter) abort_doc = nullptr;
    decltype(&::GetJobW) get_job = nullptr;
    decltype(&::SetJobW) set_job = nullptr;
    // Job changes as the spooler makes them: a job that printed is often removed from the queue
    // before a poll can see it printed, but its change is still told.
    decltype(&::FindFirstPrinterChangeNotification) first_change = nullptr;
    decltype(&::FindNextPrinterChangeNotification) next_change = nullptr;
    decltype(&::FindClosePrinterChangeNotification) close_change = nullptr;
    decltype(&::FreePrinterNotifyInfo) free_change = nullptr;
    // Waits for a change handle, or just for the time when there is none.
    DWORD(WINAPI* wait)(HANDLE handle, DWORD ms) = nullptr;
};

// The table that points at winspool itself.
const SpoolCalls& system_spool_calls();

std::unique_ptr<Printers> make_winspool_printers(const SpoolCalls& calls = system_spool_calls());

// A driver attribute winspool.h of mingw-w64 does not name: the queue's driver is a v4 (XPS)
// one, which takes raw bytes only under the data type "XPS_PASS".
inline constexpr DWORD printer_driver_xps = 0x00000002;

}  // namespace kv::win
