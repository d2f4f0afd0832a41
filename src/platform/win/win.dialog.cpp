// The yes/no question: a message box on a thread of its own, so the windows, the tray and every
// background task go on while it waits for an answer.
#include <memory>
#include <thread>

#include "platform/win/win.convert.hpp"
#include "platform/win/win.shell.hpp"

namespace kv::win {

void WinShell::ask_yes_no(std::string title, std::string text, std::function<void(bool)> answer) {
    auto pending = std::make_shared<std::function<void(bool)>>(std::move(answer));
    try {
        std::thread([queue = ui_queue(), title = wide(title), text = wide(text), pending] {
            // No owner on purpose: the main window may be hidden in the tray, and the question
            // has to be seen all the same.
            const int chosen = MessageBoxW(
                nullptr, text.c_str(), title.c_str(),
                MB_YESNO | MB_ICONINFORMATION | MB_SETFOREGROUND | MB_TOPMOST | MB_TASKMODAL);
            // Through the queue, not the shell: the question may still be open when the shell
            // is gone, and then the answer goes nowhere.
            post_to(queue, [pending, yes = chosen == IDYES] {
                if (*pending) (*pending)(yes);
            });
        }).detach();
    } catch (const std::system_error&) {
        // No thread for the question: it counts as not answered yes.
        post_ui([pending] {
            if (*pending) (*pending)(false);
        });
    }
}

}  // namespace kv::win
