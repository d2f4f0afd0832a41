// Signing in and out: the start probe, the sign-in request, and the two actions the main window's
// navigation handler runs when the service hands over the desktop link or ends the session.
#pragma once

#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "session/service_client.hpp"

namespace kv {

struct App;

// Texts of a sign-in that did not go through.
inline constexpr const char* offline_bn =
    "ইন্টারনেট সংযোগ পাওয়া যাচ্ছে না। সংযোগ দেখে আবার চেষ্টা করুন।";
inline constexpr const char* offline_en =
    "Cannot reach Kelvora. Check your internet connection and try again.";
inline constexpr const char* login_failed_bn = "লগইন করা যায়নি, আবার চেষ্টা করুন।";
inline constexpr const char* login_failed_en = "Could not log in, please try again.";

// Is the service reachable? When it is, the main window goes on to the service's resume page.
Task<Result<bool>> start(App& app, const ServiceTarget& service);

// Sends the sign-in. The answer is {ok, code, msg_bn, msg_en, url} in that order; on success the
// main window is already on its way to the one-time entry address.
Task<Result<Json>> login(App& app, std::string email, std::string password,
                         const ServiceTarget& service);

// The service handed over the desktop link (the token may be missing): remember it, open the
// administration and ask `service` for news at once. Called on the UI thread.
void hand_over(App& app, std::optional<std::string> token, const ServiceTarget& service);

// The session ended on the service: forget the link and return to the local login screen; `bye`
// (an explicit sign-out) also wipes the web view's session. Called on the UI thread.
void sign_out(App& app, bool bye);

// The address of the local login screen, with the signed-out note when `bye`.
std::string local_login_address(bool bye);

// Strips leading and trailing characters with the Unicode White_Space property from UTF-8 text.
std::string trim_white_space(std::string_view text);

}  // namespace kv
