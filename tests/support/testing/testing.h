#ifndef VEKPLANE_TESTING_TESTING_H_
#define VEKPLANE_TESTING_TESTING_H_

// Test helpers: a fresh PostgreSQL schema per test on the server that
// scripts/test-services started, and temporary folders removed at exit.

#include <cstddef>
#include <functional>
#include <string>

namespace vekplane::testing {

// The connection URL of the test server (VEK_TEST_PG_URL). A test that needs
// PostgreSQL and finds none fails: it never skips silently.
std::string PostgresURL();

// A new, empty schema on the test server, and a connection URL whose
// search_path selects it, so tests running in parallel never see each
// other's tables. Fails the test when no server is configured.
std::string FreshPostgresURL();

// A new empty folder under the system temporary folder (0700), removed when
// the process exits.
std::string TempDir();

// The source tree's root (VEK_SOURCE_DIR, set by CTest).
std::string SourceDir();

// Runs fn on a new thread whose call stack is `bytes` large and waits for
// it: code that must not recurse with the size of its input crashes there.
void RunWithStack(std::size_t bytes, const std::function<void()>& fn);

}  // namespace vekplane::testing

#endif  // VEKPLANE_TESTING_TESTING_H_
