// Zero-filled memory in whole pages from the system, for the large tables a run builds at its
// start (pages_posix.cpp, pages_win.cpp). Where the system allows it, the tables stand in its
// large pages and every page is mapped at once: a fresh process would otherwise stop at the
// first touch of each of hundreds of small pages, and those stops cost more than the work done
// in them.
#pragma once

#include <cstddef>

namespace twinex {

class Pages {
 public:
  explicit Pages(std::size_t bytes);  // std::bad_alloc when the system refuses
  ~Pages();
  Pages(const Pages&) = delete;
  Pages& operator=(const Pages&) = delete;

  char* get() const { return at_; }

 private:
  char* at_ = nullptr;
  std::size_t bytes_ = 0;
};

}  // namespace twinex
