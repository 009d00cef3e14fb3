#ifndef VEKPLANE_BENCH_DIALECTS_H_
#define VEKPLANE_BENCH_DIALECTS_H_

// The database dialects a benchmark runs on: SQLite always, PostgreSQL when
// scripts/test-services gave its URL in VEK_TEST_PG_URL.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace vekplane::bench {

inline std::vector<std::string> Dialects() {
  std::vector<std::string> dialects = {"sqlite"};
  const char* pg = std::getenv("VEK_TEST_PG_URL");
  if (pg != nullptr && *pg != '\0') {
    dialects.push_back("pgsql");
  } else {
    std::printf("VEK_TEST_PG_URL not set: SQLite only\n");
  }
  return dialects;
}

}  // namespace vekplane::bench

#endif  // VEKPLANE_BENCH_DIALECTS_H_
