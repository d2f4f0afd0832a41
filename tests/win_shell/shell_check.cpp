// Drives the Windows shell's own code for the checks Wine can run (it has no WebView2 runtime):
// the single instance and its forwarding, the tray icon and its menu, the yes/no dialog. Each
// mode prints what happened, one line per event, for tests/win_shell/run.sh to read.
//   kv_win_shell_check instance <key>   first launch: "ready", later "second launch"; a later
//                                      launch with the same key prints nothing and ends 0
//   kv_win_shell_check tray             "tray ready", then "menu <id>" / "click ..." lines;
//                                      Quit ends it with 0
//   kv_win_shell_check dialog           "asked", then "answer yes" or "answer no"
//   kv_win_shell_check window <dir>     a window without a web view through its life: states,
//                                      title, badge, close refused then allowed, the state file
//   kv_win_shell_check runtime          starts as the program does, web views and all: without
//                                      a WebView2 runtime, the message box and its exit code
//   kv_win_shell_check reuse            the ticket window closed and made again under its label,
//                                      three times, with the shell's queue run in between
//   kv_win_shell_check endsession       Windows ending the session: "final step" (the way out
//                                      runs) but no "exit handler" (no update installer)
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/win/win.convert.hpp"
#include "platform/win/win.shell.hpp"
#include "platform/win/win.window.hpp"
#include "shell/tray.hpp"

namespace {

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

std::wstring wide_arg(const char* s) {
    return std::wstring(s, s + std::strlen(s));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string mode = argv[1];
    kv::win::ShellOptions options;
    options.web_views = mode == "runtime";
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    options.config_dir = mode == "window" && argc > 2 ? std::filesystem::path(argv[2]) : temp;
    options.data_dir = temp;
    options.instance_key =
        L"Local\\kv-shell-check-" + (argc > 2 ? wide_arg(argv[2]) : wide_arg(argv[1]));
    kv::win::WinShell shell(options);

    kv::ShellHandlers handlers;
    handlers.second_launch = [&] {
        say("second launch");
        shell.exit(0);
    };
    handlers.exit = [] { say("exit handler"); };
    bool allow_close = false;
    handlers.window_event = [&](const std::string& label, kv::WindowEvent e) {
        switch (e) {
            case kv::WindowEvent::close_requested:
                say("close requested " + label + (allow_close ? " (allowed)" : " (kept)"));
                return allow_close;
            case kv::WindowEvent::destroyed:
                say("destroyed " + label);
                if (mode != "reuse") shell.exit(0);
                return true;
            case kv::WindowEvent::focus_gained:
                return true;
        }
        return true;
    };
    shell.set_handlers(handlers);
    shell.set_final_step([] { say("final step"); });

    std::function<kv::Status()> startup;
    if (mode == "instance") {
        startup = [] {
            say("ready");
            return kv::Status{};
        };
    } else if (mode == "tray") {
        startup = [&]() -> kv::Status {
            kv::TrayHandlers h;
            h.menu_event = [&](const std::string& id) {
                say("menu " + id);
                if (id == kv::tray_quit) shell.exit(0);
            };
            h.icon_event = [&](const kv::TrayClick& c) {
                const char* button = c.button == kv::TrayButton::left    ? "left"
                                     : c.button == kv::TrayButton::right ? "right"
                                                                         : "middle";
                say(std::string("click ") + button + (c.up ? " up" : " down") +
                    (c.double_click ? " double" : ""));
                // A left click also sends a notification: the balloon of the tray icon.
                if (c.button == kv::TrayButton::left && c.up) {
                    shell.notify("Kelvora", "নতুন অর্ডার #12 & <b>2</b>");
                }
            };
            if (auto made = shell.create_tray(kv::tray_spec(), std::move(h)); !made) return made;
            say("tray ready");
            return {};
        };
    } else if (mode == "window") {
        startup = [&]() -> kv::Status {
            kv::WindowSpec window;
            window.label = "main";
            window.title = "Kelvora";
            window.url = "kelvora://localhost/index.html";
            window.width = 640;
            window.height = 480;
            window.min_width = 320;
            window.min_height = 240;
            if (auto made = shell.create_window(window); !made) return made;
            auto state = [&](const char* when) {
                const kv::WindowInfo i = shell.window_info("main");
                say(std::string(when) + " exists=" + (i.exists ? "1" : "0") + " visible=" +
                    (i.visible ? "1" : "0") + " minimized=" + (i.minimized ? "1" : "0"));
            };
            HWND hwnd = shell.find("main")->hwnd;
            state("created");
            (void)shell.set_title("main", "(3) Kelvora");
            wchar_t title[64] = {};
            GetWindowTextW(hwnd, title, 64);
            say("title " + kv::win::utf8(title));
            (void)shell.hide("main");
            state("hidden");
            (void)shell.show("main");
            state("shown");
            ShowWindow(hwnd, SW_MINIMIZE);
            state("minimized");
            (void)shell.unminimize("main");
            state("restored");
            auto badge = shell.set_badge("main", 3);
            say(std::string("badge ") + (badge ? "ok" : badge.error()));
            (void)shell.set_badge("main", 0);
            (void)shell.request_attention("main", true);
            say(std::string("missing ") +
                (shell.show("nothing") ? "ok" : shell.show("nothing").error()));
            // A close the handler refuses keeps the window; the next one is let through.
            SendMessageW(hwnd, WM_CLOSE, 0, 0);
            state("kept");
            allow_close = true;
            PostMessageW(hwnd, WM_CLOSE, 0, 0);
            return {};
        };
    } else if (mode == "runtime") {
        startup = [] {
            say("started");
            return kv::Status{};
        };
    } else if (mode == "reuse") {
        startup = [&]() -> kv::Status {
            kv::WindowSpec ticket;
            ticket.label = "ticket";
            ticket.url = "kelvora://localhost/ticket.html";
            ticket.offscreen = true;
            ticket.restore_state = false;
            auto round = std::make_shared<std::function<void(int)>>();
            *round = [&, ticket, round](int n) {
                auto made = shell.create_window(ticket);
                say("made " + std::to_string(n) + " " + (made ? "ok" : made.error()));
                const kv::win::WinShell::Window* w = shell.find("ticket");
                say(std::string("alive ") + (w && w->hwnd && IsWindow(w->hwnd) ? "1" : "0"));
                if (n == 3) {
                    shell.exit(0);
                    return;
                }
                auto closed = shell.close_window("ticket");
                say("closed " + std::to_string(n) + " " + (closed ? "ok" : closed.error()));
                say(std::string("gone ") + (shell.window_info("ticket").exists ? "0" : "1"));
                // Made again at once, before the shell's queue has run: the record of the
                // destroyed window must not meet the new one, then or later.
                made = shell.create_window(ticket);
                say("again " + std::to_string(n) + " " + (made ? "ok" : made.error()));
                (void)shell.close_window("ticket");
                shell.post_ui([round, n] { (*round)(n + 1); });
            };
            (*round)(1);
            return {};
        };
    } else if (mode == "endsession") {
        startup = [&] {
            say("started");
            PostMessageW(shell.message_window(), WM_ENDSESSION, TRUE, 0);
            return kv::Status{};
        };
    } else if (mode == "dialog") {
        startup = [&] {
            shell.ask_yes_no("Kelvora update", "Install the new version now?", [&](bool yes) {
                say(yes ? "answer yes" : "answer no");
                shell.exit(0);
            });
            say("asked");
            return kv::Status{};
        };
    } else {
        return 2;
    }
    return shell.run(startup);
}
