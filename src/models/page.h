#ifndef VEKPLANE_MODELS_PAGE_H_
#define VEKPLANE_MODELS_PAGE_H_

// One page of a list, generic over the record type, and the normalisation
// every paged list applies: a per-page value below 1 reads 15 rows, a page
// below 1 is page 1.

#include <cstdint>
#include <vector>

namespace vekplane::models {

inline constexpr int64_t kDefaultPerPage = 15;

template <class T>
struct Page {
  std::vector<T> Items;     // this page's records, in query order
  int64_t Total = 0;        // rows matching the conditions, all pages together
  int64_t PerPage = 0;      // the page size used
  int64_t CurrentPage = 0;  // the page number used

  // Total / PerPage rounded up, at least 1; 1 when PerPage is 0 or less.
  int64_t LastPage() const {
    if (PerPage <= 0) return 1;
    int64_t last = Total / PerPage + (Total % PerPage != 0 ? 1 : 0);
    return last < 1 ? 1 : last;
  }
};

// The normalised page, page size and row offset of a paged read.
struct PageWindow {
  int64_t page = 1;
  int64_t perPage = kDefaultPerPage;
  int64_t offset = 0;  // (page - 1) * perPage, saturated at the largest int64
};
PageWindow pageWindow(int64_t page, int64_t perPage);

}  // namespace vekplane::models

#endif  // VEKPLANE_MODELS_PAGE_H_
