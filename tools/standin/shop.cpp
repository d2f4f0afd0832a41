// The demo shop's desktop API and web pages.
#include <httplib.h>

#include <algorithm>
#include <cctype>

#include "standin/standin.hpp"

namespace kv::standin {

namespace {

// The web session cookie: /desktop/enter sets it, and resume, the admin pages and logout read it.
constexpr const char* session_cookie = "kv_session";

// The cast to unsigned char keeps bytes above 127 valid for tolower; in the default C locale only
// ASCII letters change.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

// Escapes the five characters that matter both inside element content and in quoted attribute
// values.
std::string escape_html(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Only the title is escaped; body and head go in raw, so callers escape their own text. The html
// element always starts with lang="en", which demo_bill_page relies on.
std::string page(const std::string& title, const std::string& body, const std::string& head = {}) {
    return "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>" +
           escape_html(title) + "</title>" + head +
           "<style>body{font-family:sans-serif;margin:2rem;color:#0f172a}nav a{margin-right:1rem}"
           "</style></head><body>" +
           body + "</body></html>";
}

void html(httplib::Response& res, const std::string& text, int status = 200) {
    res.status = status;
    res.set_content(text, "text/html; charset=utf-8");
}

// A bodiless 302 marked no-store, so a browser repeats the request each time instead of reusing a
// cached redirect.
void redirect(httplib::Response& res, const std::string& to) {
    res.status = 302;
    res.set_header("Location", to);
    res.set_header("Cache-Control", "no-store");
}

// Splits the header on ';', trims leading spaces and returns the first pair that starts with
// "name=": "a=1; kv_session=XYZ" gives "XYZ". A missing cookie gives "".
std::string cookie_value(const httplib::Request& req, const std::string& name) {
    const std::string header = req.get_header_value("Cookie");
    std::size_t at = 0;
    while (at < header.size()) {
        auto end = header.find(';', at);
        if (end == std::string::npos) end = header.size();
        std::string pair = header.substr(at, end - at);
        pair.erase(0, pair.find_first_not_of(' '));
        if (pair.rfind(name + "=", 0) == 0) return pair.substr(name.size() + 1);
        at = end + 1;
    }
    return {};
}

// A linear search over (key, index) pairs; an empty key never matches, so a request without the
// cookie never resolves to a session.
template <class List>
std::optional<std::size_t> lookup(const List& list, const std::string& key) {
    if (key.empty()) return std::nullopt;
    for (const auto& [k, v] : list) {
        if (k == key) return v;
    }
    return std::nullopt;
}

// The refusal body every failed login shares: a machine code plus messages in both languages.
Json refusal(const std::string& code, const std::string& bn, const std::string& en) {
    return Json{{"ok", false}, {"code", code}, {"msg_bn", bn}, {"msg_en", en}};
}

std::string admin_nav() {
    return "<nav><a href=\"/admin\">Home</a><a href=\"/admin/orders\">Orders</a>"
           "<a href=\"/admin/kitchen\">Kitchen</a><a href=\"/dashboard\">Dashboard</a>"
           "<a id=\"blog\" href=\"/blog\">Blog</a>"
           "<a id=\"help\" href=\"https://help.example/guide\" target=\"_blank\">Help</a>"
           "<a id=\"logout\" href=\"/logout\">Sign out</a></nav>";
}

// The bill of an order the demo made; `print`: the page prints itself (demo mode's own bills).
std::optional<std::string> demo_bill_page(Service& s, const std::string& id, bool print) {
    // Outside demo mode there is no demo bill, and the caller falls back to its fixed sample.
    if (!s.options().demo) return std::nullopt;
    const std::string& lang = s.options().demo_lang;
    // Orders match by comparing the decimal id with the path text, so "007" does not find order 7.
    auto bill = s.with_shop([&](Shop& shop) -> std::optional<Json> {
        for (const auto& o : shop.orders) {
            if (std::to_string(o.value("id", std::uint64_t{0})) == id) return demo_bill(o, lang);
        }
        return std::nullopt;
    });
    if (!bill) return std::nullopt;
    std::string rows;
    // Each row and the total are read as [left, right] string pairs, and each text is escaped
    // before it is placed in the table.
    for (const auto& r : (*bill)["rows"]) {
        rows += "<tr><td>" + escape_html(r[0].get<std::string>()) + "</td><td>" +
                escape_html(r[1].get<std::string>()) + "</td></tr>";
    }
    const Json& total = (*bill)["total"];
    const std::string title = (*bill)["title"].get<std::string>();
    std::string html_lang = "lang=\"" + lang + "\"";
    std::string text =
        page(title,
             "<h1 id=\"title\">" + escape_html(title) + "</h1><p>Demo Kitchen</p><table>" + rows +
                 "<tr><th>" + escape_html(total[0].get<std::string>()) + "</th><th>" +
                 escape_html(total[1].get<std::string>()) +
                 "</th></tr></table><button id=\"print\" onclick=\"window.print()\">" +
                 escape_html((*bill)["print"].get<std::string>()) + "</button>" +
                 (print ? demo_print_script() : ""),
             "<meta name=\"kv-print\" content=\"receipt\">"
             "<style>@media print{html body{color:#000}button{display:none}}</style>");
    // Swaps the fixed lang="en" that page wrote first (9 characters) for the demo language, so
    // with "bn" the page opens with lang="bn".
    text.replace(text.find("lang=\"en\""), 9, html_lang);
    return text;
}

}  // namespace

void install_shop(Service& s) {
    // ---- the desktop API ------------------------------------------------------------------
    s.route("GET", "/desktop/login-needed", [](const httplib::Request&, httplib::Response& res) {
        html(res, page("Sign in", "<h1>Please sign in</h1><p><a href=\"/login\">Sign in</a></p>"));
    });

    s.route(
        "POST", "/desktop/api/login", [&s](const httplib::Request& req, httplib::Response& res) {
            // A malformed body parses to a discarded value and gets the 400 below.
            Json in = Json::parse(req.body, nullptr, false);
            if (!in.is_object() || !in.contains("email") || !in["email"].is_string() ||
                !in.contains("password") || !in["password"].is_string()) {
                res.status = 400;
                res.set_content(
                    refusal("bad_request", "অনুরোধটি বোঝা যায়নি।", "The request was not understood.")
                        .dump(),
                    "application/json");
                return;
            }
            // Both sides are lowercased, so the email matches in any case; the password must match
            // exactly.
            const std::string email = lower(in["email"].get<std::string>());
            const std::string password = in["password"].get<std::string>();
            const std::string base = s.base();
            auto [status, answer] = s.with_shop([&](Shop& shop) -> std::pair<int, Json> {
                // The first matching account wins; its index is what the code, session and token
                // records store.
                for (std::size_t i = 0; i < shop.accounts.size(); ++i) {
                    const Account& a = shop.accounts[i];
                    if (lower(a.email) != email || a.password != password) continue;
                    // A correct sign-in without a site gets 403 with a get-started link and no
                    // code.
                    if (!a.has_site) {
                        Json r = refusal("no_site", "আপনার অ্যাকাউন্টে এখনো কোনো সাইট নেই।",
                                         "Your account has no site yet.");
                        r["url"] = base + "/get-started";
                        return {403, r};
                    }
                    std::string code = Service::random_token(32);
                    // The code lives in shop.codes until /desktop/enter spends it.
                    shop.codes.emplace_back(code, i);
                    return {200, Json{{"ok", true},
                                      {"enter_url", base + "/desktop/enter?code=" + code}}};
                }
                // A wrong email and a wrong password give the same 401.
                return {401, refusal("wrong", "ইমেইল বা পাসওয়ার্ড ভুল।", "Wrong email or password.")};
            });
            res.status = status;
            res.set_content(answer.dump(), "application/json");
        });

    // The one-time code opens a web session and hands the desktop a fresh link token.
    s.route("GET", "/desktop/enter", [&s](const httplib::Request& req, httplib::Response& res) {
        // With no code parameter the value is "", which the search below rejects.
        const std::string code = req.get_param_value("code");
        auto linked =
            s.with_shop([&](Shop& shop) -> std::optional<std::pair<std::string, std::string>> {
                auto it = std::find_if(shop.codes.begin(), shop.codes.end(), [&](const auto& c) {
                    return !code.empty() && c.first == code;
                });
                if (it == shop.codes.end()) return std::nullopt;
                const std::size_t account = it->second;
                // Erasing the code makes it single-use; a second visit lands on login-needed.
                shop.codes.erase(it);
                std::string session = Service::random_token(32);
                std::string token = Service::random_token(48);
                shop.sessions.emplace_back(session, account);
                shop.tokens.emplace_back(token, account);
                return std::make_pair(session, token);
            });
        if (!linked) return redirect(res, "/desktop/login-needed");
        // The session rides in the cookie and the 48-character link token rides in the redirect
        // URL, where the desktop picks it up.
        res.set_header("Set-Cookie", std::string(session_cookie) + "=" + linked->first +
                                         "; Path=/; HttpOnly; Secure; SameSite=Lax");
        redirect(res, "/desktop/linked?t=" + linked->second);
    });

    // An existing web session mints one more link token on each visit; the session and the earlier
    // tokens stay stored.
    s.route("GET", "/desktop/resume", [&s](const httplib::Request& req, httplib::Response& res) {
        const std::string session = cookie_value(req, session_cookie);
        auto token = s.with_shop([&](Shop& shop) -> std::optional<std::string> {
            auto account = lookup(shop.sessions, session);
            if (!account) return std::nullopt;
            std::string t = Service::random_token(48);
            shop.tokens.emplace_back(t, *account);
            return t;
        });
        if (!token) return redirect(res, "/desktop/login-needed");
        redirect(res, "/desktop/linked?t=" + *token);
    });

    // The desktop stops here and keeps the token; a browser that gets this far sees a note.
    s.route("GET", "/desktop/linked", [](const httplib::Request&, httplib::Response& res) {
        // The t parameter is not read here; the page only tells a browser user the PC is linked.
        html(res,
             page("Linked", "<h1>This PC is linked</h1><p><a href=\"/admin\">Continue</a></p>"));
    });

    // ---- the web administration -------------------------------------------------------------
    auto signed_in = [&s](const httplib::Request& req) {
        // True when the cookie names a stored session; an absent cookie reads as "" and never
        // matches.
        return s.with_shop([&](Shop& shop) {
            return lookup(shop.sessions, cookie_value(req, session_cookie)).has_value();
        });
    };
    // In demo mode every admin page but a bill looks out for the next bill to print.
    auto admin = [signed_in, &s](std::function<std::string(const httplib::Request&)> body) {
        // A missing session redirects to /login before the page body is built.
        return [signed_in, body, &s](const httplib::Request& req, httplib::Response& res) {
            if (!signed_in(req)) return redirect(res, "/login");
            std::string text = body(req);
            // Bill pages are told apart by their path suffix, so they never get the demo script
            // that polls for the next bill.
            const bool bill = req.path.ends_with("/bill");
            if (s.options().demo && !bill) {
                // Every page() output ends with "</body>", so the script always lands just before
                // it.
                text.insert(text.rfind("</body>"), demo_admin_script());
            }
            html(res, text);
        };
    };

    // Answers 401 JSON rather than redirecting, because a page script calls it, not a browser
    // navigation.
    s.route("GET", "/admin/demo/next-bill",
            [&s, signed_in](const httplib::Request& req, httplib::Response& res) {
                if (!signed_in(req)) {
                    res.status = 401;
                    res.set_content(R"({"error":"unauthorized"})", "application/json");
                    return;
                }
                // Bills leave the queue in FIFO order, each id once; an empty queue answers
                // {"bill": null}.
                Json bill = s.with_shop([](Shop& shop) -> Json {
                    if (shop.bills_to_print.empty()) return nullptr;
                    const std::uint64_t id = shop.bills_to_print.front();
                    shop.bills_to_print.erase(shop.bills_to_print.begin());
                    return id;
                });
                // no-store keeps repeated polls from being answered by a cache.
                res.set_header("Cache-Control", "no-store");
                res.set_content(Json{{"bill", bill}}.dump(), "application/json");
            });

    s.route("GET", "/admin", admin([](const httplib::Request&) {
                return page(
                    "Admin",
                    admin_nav() +
                        "<h1 id=\"title\">Demo Kitchen — admin</h1>"
                        "<p><a id=\"orders\" href=\"/admin/orders\">Today's orders</a></p>");
            }));
    // Lists every stored order by its id and escaped English text; the sample-bill link always
    // points at order 1.
    s.route("GET", "/admin/orders", admin([&s](const httplib::Request&) {
                std::string rows = s.with_shop([](Shop& shop) {
                    std::string r;
                    for (const auto& o : shop.orders) {
                        const std::string id = std::to_string(o.value("id", 0));
                        r += "<li><a href=\"/admin/orders/" + id + "/bill\">Order " + id + "</a> " +
                             escape_html(o.value("en", std::string())) + "</li>";
                    }
                    return r;
                });
                return page(
                    "Orders",
                    admin_nav() + "<h1 id=\"title\">Orders</h1><ul>" + rows +
                        "</ul><p><a id=\"bill\" href=\"/admin/orders/1/bill\">Sample bill</a></p>");
            }));
    // print=demo asks for the self-printing bill. A bill page outside demo mode, or for an id with
    // no demo order, falls back to this fixed one, which has no admin nav.
    s.route("GET", R"(/admin/orders/(\d+)/bill)", admin([&s](const httplib::Request& req) {
                const std::string id = req.matches[1];
                if (auto bill = demo_bill_page(s, id, req.get_param_value("print") == "demo")) {
                    return *bill;
                }
                return page("Bill " + id,
                            "<h1 id=\"title\">Bill #" + id +
                                "</h1><table><tr><td>Chicken biryani × 2</td>"
                                "<td>৳ 640</td></tr><tr><td>Borhani × 2</td><td>৳ 160</td></tr>"
                                "<tr><th>Total</th><th>৳ 800</th></tr></table>"
                                "<button id=\"print\" onclick=\"window.print()\">Print</button>",
                            "<meta name=\"kv-print\" content=\"receipt\">");
            }));
    // The script picks its text by whether window.__kvDeskQ is present in the page.
    s.route("GET", "/admin/kitchen", admin([](const httplib::Request&) {
                return page(
                    "Kitchen",
                    admin_nav() +
                        "<h1 id=\"title\">Kitchen</h1><p id=\"who\"></p><script>"
                        "document.getElementById('who').textContent = window.__kvDeskQ ? "
                        "'Tickets print on this PC' : 'This screen prints tickets';</script>");
            }));
    s.route("GET", "/dashboard", admin([](const httplib::Request&) {
                return page("Dashboard", admin_nav() + "<h1 id=\"title\">Dashboard</h1>");
            }));

    // Links and frames for the main window's navigation policy: a page on the same server under
    // another name (127.0.0.1) plays a partner site the service sends the window to.
    s.route("GET", "/admin/links", admin([&s](const httplib::Request&) {
                const std::string base = s.base();
                const std::string port = base.substr(base.rfind(':'));
                return page("Links",
                            admin_nav() +
                                "<h1 id=\"title\">Links</h1><ul>"
                                "<li><a id=\"http\" href=\"http" +
                                base.substr(5) +
                                "/admin\">http</a></li>"
                                "<li><a id=\"file\" href=\"file:///etc/hostname\">file</a></li>"
                                "<li><a id=\"sub-linked\" href=\"https://shop.localhost" +
                                port + "/desktop/linked?t=" + std::string(48, 'S') +
                                "\">sub-domain link</a></li>"
                                "<li><a id=\"hop\" href=\"https://127.0.0.1" +
                                port +
                                "/kv-admin-hop\">partner</a></li></ul>"
                                "<p><a id=\"frames\" href=\"/admin/frames\">frames</a></p>");
            }));
    s.route("GET", "/admin/frames", admin([&s](const httplib::Request&) {
                const std::string base = s.base();
                return page("Frames", admin_nav() +
                                          "<iframe id=\"frame\" src=\"/get-started\"></iframe>"
                                          "<iframe id=\"partner-frame\" src=\"https://127.0.0.1" +
                                          base.substr(base.rfind(':')) +
                                          "/partner-frame\"></iframe>");
            }));
    // Not behind the sign-in; the pattern covers /kv-admin-hop and any path below it, and offers a
    // step within this name and a jump to 127.0.0.2.
    s.route("GET", R"(/kv-admin-hop(/.*)?)", [&s](const httplib::Request&, httplib::Response& res) {
        const std::string base = s.base();
        html(res,
             page("Partner",
                  "<h1 id=\"title\">Partner</h1>"
                  "<p><a id=\"next\" href=\"/kv-admin-hop/next\">next</a></p>"
                  "<p><a id=\"other-hop\" href=\"https://127.0.0.2" +
                      base.substr(base.rfind(':')) + "/kv-admin-hop\">another partner</a></p>"));
    });
    // A bare page for the partner iframe on /admin/frames.
    s.route("GET", "/partner-frame", [](const httplib::Request&, httplib::Response& res) {
        html(res, page("Partner frame", "<p>framed</p>"));
    });

    // Pages outside the administration.
    s.route("GET", "/blog", [](const httplib::Request&, httplib::Response& res) {
        html(res, page("Blog", "<h1 id=\"title\">Kelvora blog</h1>"));
    });
    s.route("GET", "/login", [](const httplib::Request&, httplib::Response& res) {
        html(res, page("Log in", "<h1 id=\"title\">Log in to Kelvora</h1>"));
    });
    s.route("GET", "/get-started", [](const httplib::Request&, httplib::Response& res) {
        html(res, page("Get started", "<h1 id=\"title\">Set up your shop</h1>"));
    });
    s.route("GET", "/password/reset", [](const httplib::Request&, httplib::Response& res) {
        html(res, page("Reset password", "<h1 id=\"title\">Reset your password</h1>"));
    });

    // Signing out ends the web session and lands on the service's login page.
    s.route("GET", "/logout", [&s](const httplib::Request& req, httplib::Response& res) {
        // Only sessions with this value are removed; link tokens already given to the desktop stay
        // in shop.tokens.
        const std::string session = cookie_value(req, session_cookie);
        s.with_shop([&](Shop& shop) {
            std::erase_if(shop.sessions, [&](const auto& e) { return e.first == session; });
        });
        // Max-Age=0 with matching Path and flags makes the browser drop the cookie.
        res.set_header("Set-Cookie", std::string(session_cookie) +
                                         "=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax");
        redirect(res, "/login");
    });
}

}  // namespace kv::standin
