/*
 * Backs the shared test helpers with process-wide state: a heap-held list of temporary folders
 * that an atexit handler, registered on the first TempDir call, removes, and a mutex-guarded
 * random generator for PickPort. Database helpers read the server URL from the environment and
 * give each caller its own schema.
 */
#include "testing/testing.h"
#include "testing/ports.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <vector>

namespace vekplane::testing {

namespace {

std::mutex g_dirs_mu;
std::vector<std::string>* g_dirs = nullptr;  // guarded by g_dirs_mu

// Runs at exit; failures are ignored through error_code so a folder already gone cannot throw
// during shutdown.
void RemoveDirs() {
  std::lock_guard<std::mutex> lock(g_dirs_mu);
  if (!g_dirs) return;
  for (const auto& d : *g_dirs) {
    std::error_code ec;
    std::filesystem::remove_all(d, ec);
  }
}

// The pid and a random number keep processes apart and the counter keeps calls within one process
// apart, e.g. 4242_517003_0 then 4242_88120_1.
std::string RandomSuffix() {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  return std::to_string(getpid()) + "_" + std::to_string(rd() % 1000000) + "_" +
         std::to_string(counter++);
}

}  // namespace

std::string PostgresURL() {
  const char* url = std::getenv("VEK_TEST_PG_URL");
  if (url == nullptr || *url == '\0') {
    ADD_FAILURE() << "VEK_TEST_PG_URL is not set: run the tests through `make test` "
                     "(scripts/test-services starts PostgreSQL)";
    return "";
  }
  return url;
}

std::string FreshPostgresURL() {
  std::string base = PostgresURL();
  if (base.empty()) return "";
  std::string schema = "t_" + RandomSuffix();
  PGconn* conn = PQconnectdb(base.c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    ADD_FAILURE() << "cannot reach the test PostgreSQL server: " << PQerrorMessage(conn);
    PQfinish(conn);
    return "";
  }
  PGresult* res = PQexec(conn, ("CREATE SCHEMA " + schema).c_str());
  if (PQresultStatus(res) != PGRES_COMMAND_OK) {
    ADD_FAILURE() << "CREATE SCHEMA failed: " << PQerrorMessage(conn);
  }
  PQclear(res);
  PQfinish(conn);
  std::string sep = base.find('?') == std::string::npos ? "?" : "&";
  return base + sep + "options=-csearch_path%3D" + schema;
}

namespace {

// Whether a listener could bind `port` on every address now; 0 binds the
// kernel's choice. Answers the port bound, or 0.
int BindableAs(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof a;
  int got = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    got = ntohs(a.sin_port);
  }
  ::close(fd);
  return got;
}

}  // namespace

int PickPort() {
  // With the range 32768 to 60999, ports are drawn from 10000 to 32767; a range starting below
  // 11000 leaves too few and goes straight to the kernel's choice.
  int ephemeral_low = 32768, ephemeral_high = 60999;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeral_low >> ephemeral_high;
  constexpr int kLowest = 10000;
  if (ephemeral_low - kLowest >= 1000) {
    // One generator shared by all callers, so each draw is taken under the lock.
    static std::mutex mu;
    static std::mt19937 rng{std::random_device{}()};
    std::uniform_int_distribution<int> draw(kLowest, ephemeral_low - 1);
    for (int i = 0; i < 200; ++i) {
      int port;
      {
        std::lock_guard<std::mutex> lock(mu);
        port = draw(rng);
      }
      if (BindableAs(port) == port) return port;
    }
  }
  // Also reached after 200 draws that were all taken; the kernel then picks from the ephemeral
  // range.
  return BindableAs(0);
}

std::string TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vektest-XXXXXX").string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return "";
  }
  std::lock_guard<std::mutex> lock(g_dirs_mu);
  if (!g_dirs) {
    g_dirs = new std::vector<std::string>();
    std::atexit(RemoveDirs);
  }
  g_dirs->push_back(buf.data());
  return buf.data();
}

std::string SourceDir() {
  const char* dir = std::getenv("VEK_SOURCE_DIR");
  return dir ? dir : ".";
}

void RunWithStack(std::size_t bytes, const std::function<void()>& fn) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // ASSERT_EQ returns from this function on failure, so a size the system refuses never starts the
  // thread.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t t;
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  // fn is passed by address; the join below keeps the caller waiting, so fn outlives the thread.
  int rc = pthread_create(&t, &attr, run, const_cast<std::function<void()>*>(&fn));
  pthread_attr_destroy(&attr);
  ASSERT_EQ(rc, 0);
  pthread_join(t, nullptr);
}

}  // namespace vekplane::testing
