/*
 * Env builds and migrates the App, then the integration and install modules, then the Stack that
 * points into both, and last a TestServer whose one handler looks the request up in routes_ by its
 * method, a space and r.Path. Tests add routes with Route after construction and reach them
 * through Browser, which sends one raw HTTP/1.1 request per connection and carries the Set-Cookie
 * values it gets into its later requests. If the App cannot be built, App, MW and Server stay
 * null, so a test must check App before anything else.
 */
#ifndef VEKPLANE_HTTP_MIDDLEWARE_TESTENV_H_
#define VEKPLANE_HTTP_MIDDLEWARE_TESTENV_H_

// Test helper (header-only, for the middleware tests): a migrated App of one
// dialect and session store with a two-line page template, the Stack over
// it, a TestServer whose routes the test hangs itself ("METHOD /path" ->
// handler chain), a small cookie-keeping client, and a capture of standard
// error.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "app/testapp.h"
#include "httpd/raw_conn.h"
#include "httpd/test_server.h"
#include "http/middleware/stack.h"
#include "models/user.h"
#include "modules/install/module.h"
#include "modules/integration/module.h"
#include "testing/testing.h"
#include "web/errors.h"

namespace vekplane::http::middleware::testenv {

// The page every test renders: what the shared page data holds.
inline constexpr std::string_view kProbePage =
    "user={{if .User}}{{.User.Name}}{{end}} token={{.ApiToken}} crumb={{.Crumb}} route={{.Path}}\n"
    "errors={{raw (json .errors)}} order={{raw (json .errorsOrder)}} old={{raw (json .old)}}\n";

// Wraps from the last middleware inward, so the first one listed is outermost and sees the request
// first: Chain({A, B}, h) yields A(B(h)).
inline httpd::Handler Chain(std::initializer_list<Middleware> mws, httpd::Handler h) {
  std::vector<Middleware> v(mws);
  for (size_t i = v.size(); i-- > 0;) h = v[i](std::move(h));
  return h;
}

class Env {
 public:
  // On failure the error is recorded with ADD_FAILURE and the constructor returns early, leaving
  // every pointer member null.
  Env(const std::string& dialect, const std::string& store, testapp::Env env = {}) {
    env["SESSION_DRIVER"] = store;
    // An APP_KEY the caller passes is kept; only an absent one gets the fixed test key.
    if (!env.contains("APP_KEY")) env["APP_KEY"] = "base64:c2VjcmV0LWtleS1mb3ItdGhlLXRlc3RzLTAxMjM0NTY=";
    std::string views = vekplane::testing::TempDir() + "/views";
    std::filesystem::create_directories(views + "/pages");
    // The template goes into a temporary views folder that the App reads through DirFS, so every
    // test renders the same probe page.
    std::ofstream(views + "/pages/probe.html") << kProbePage;
    Result<std::unique_ptr<app::App>> a =
        app::NewWithViews(testapp::Config(dialect, std::move(env)), base::DirFS(views));
    if (!a.ok()) {
      ADD_FAILURE() << a.error().Message();
      return;
    }
    App = std::move(a).value();
    Result<std::vector<std::string>> m = App->Migrate();
    if (!m.ok()) ADD_FAILURE() << m.error().Message();
    Integration = modules::integration::New(App.get());
    Install = modules::install::New(App.get(), nullptr, nullptr, nullptr, nullptr);
    // Stack keeps pointers to Install's GetInstallStatus and to Integration, so both must exist
    // first and outlive it.
    MW = std::make_unique<Stack>(App.get(), &Install->GetInstallStatus, Integration.get());
    Server = std::make_unique<httpd::TestServer>([this](httpd::ResponseWriter& w, httpd::Request& r) {
      httpd::Handler h;
      {
        // Only the lookup is locked; the handler is copied out and run unlocked, so a slow handler
        // never blocks a concurrent Route call.
        std::lock_guard<std::mutex> lock(mu_);
        auto it = routes_.find(r.Method + " " + r.Path);
        if (it != routes_.end()) h = it->second;
      }
      // An unknown method and path gets a bare 404 with no body.
      if (!h) {
        w.WriteHeader(404);
        return;
      }
      h(w, r);
    });
  }
  // The server stops before the App closes, so no handler runs against a closed App; the error of
  // Close is ignored.
  ~Env() {
    Server.reset();
    if (App) (void)App->Close();
  }

  // Registering a key again replaces its handler.
  void Route(const std::string& key, httpd::Handler h) {
    std::lock_guard<std::mutex> lock(mu_);
    routes_[key] = std::move(h);
  }

  // The panel group's chain: State, Session, Csrf, then `more`.
  httpd::Handler Panel(std::initializer_list<Middleware> more, web::Handler h) {
    httpd::Handler inner = web::Adapt(std::move(h));
    std::vector<Middleware> v(more);
    // `more` wraps the page in listed order, and State, Session and Csrf then go outside it, so
    // State always runs first.
    for (size_t i = v.size(); i-- > 0;) inner = v[i](std::move(inner));
    return Chain({MW->State(), MW->Session(), MW->Csrf()}, std::move(inner));
  }

  models::User MakeUser(const std::string& name) {
    models::Attrs a;
    // The address is built from the name, so distinct names never collide on the address.
    a.Set("name", name).Set("email", name + "@example.test").Set("password", "x");
    Result<std::optional<models::User>> u = models::CreateUser(App->Q, a);
    EXPECT_TRUE(u.ok() && u->has_value());
    // On failure the expectation is recorded and a default User comes back, so the test goes on.
    return u.ok() && u->has_value() ? **u : models::User{};
  }

  std::unique_ptr<app::App> App;
  std::unique_ptr<modules::integration::Module> Integration;
  std::unique_ptr<modules::install::Module> Install;
  std::unique_ptr<Stack> MW;
  std::unique_ptr<httpd::TestServer> Server;

 private:
  std::mutex mu_;  // guards routes_
  std::map<std::string, httpd::Handler> routes_;
};

// A client that keeps the cookies it is given.
class Browser {
 public:
  explicit Browser(int port) : port_(port) {}

  httpd::RawResponse Do(const std::string& method, const std::string& target,
                        const std::string& headers = "", const std::string& body = "") {
    // The Host is always "t", and `headers` is pasted as is, so each header in it must end with
    // "\r\n".
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: t\r\n" + headers;
    std::string cookie;
    // Cookies go out in map order, joined by "; ".
    for (const auto& [k, v] : cookies) cookie += (cookie.empty() ? "" : "; ") + k + "=" + v;
    if (!cookie.empty()) req += "Cookie: " + cookie + "\r\n";
    // A POST always gets a Content-Length, 0 when it has no body; other methods only when they
    // carry a body.
    if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    // Connection: close gives each call its own connection, so requests never share state but
    // their cookies.
    req += "Connection: close\r\n\r\n" + body;
    Result<httpd::RawResponse> res = httpd::RoundTrip(port_, req);
    EXPECT_TRUE(res.ok()) << res.error().Message();
    // A failed round trip yields an empty response after the recorded failure.
    if (!res.ok()) return {};
    for (const std::string& sc : res->Header.Values("Set-Cookie")) {
      std::string pair = sc.substr(0, sc.find(';'));
      size_t eq = pair.find('=');
      std::string name = pair.substr(0, eq), value = pair.substr(eq + 1);
      // A Set-Cookie carrying Max-Age=0 or an empty value removes the cookie, which is how a
      // deletion is seen; any other value replaces it.
      if (sc.find("Max-Age=0") != std::string::npos || value.empty()) cookies.erase(name);
      else cookies[name] = value;
    }
    return *res;
  }
  httpd::RawResponse Get(const std::string& target, const std::string& headers = "") {
    return Do("GET", target, headers);
  }

  std::map<std::string, std::string> cookies;

 private:
  int port_;
};

// Everything written to standard error while alive (the descriptor itself
// is redirected, so writes of the server's threads are caught too).
class StderrCapture {
 public:
  StderrCapture() {
    path_ = vekplane::testing::TempDir() + "/stderr";
    // Flushing first keeps earlier buffered output on the real standard error rather than in the
    // file.
    fflush(stderr);
    // The original descriptor is saved before descriptor 2 is pointed at the file, so Stop can put
    // it back.
    saved_ = ::dup(STDERR_FILENO);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrCapture() { Stop(); }
  // Only the first call restores the descriptor and reads the file; later calls, the destructor
  // included, return the same text.
  std::string Stop() {
    if (saved_ >= 0) {
      fflush(stderr);
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
      saved_ = -1;
      std::ifstream in(path_);
      text_.assign(std::istreambuf_iterator<char>(in), {});
    }
    return text_;
  }

 private:
  std::string path_, text_;
  int saved_ = -1;
};

}  // namespace vekplane::http::middleware::testenv

#endif  // VEKPLANE_HTTP_MIDDLEWARE_TESTENV_H_
