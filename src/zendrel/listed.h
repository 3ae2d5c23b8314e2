#ifndef ZENDREL_LISTED_H
#define ZENDREL_LISTED_H

// The threads of the package's library (drains, late output) are kept in
// plain singly linked lists through the items themselves (item->next), so
// that no container of the standard library is instantiated: none of its
// template code ends up among the library's exported symbols.

#include <mutex>

namespace zendrel {

// Every item of a list, taken out of it under its mutex, each marked as
// no longer listed (so that a thread that ends meanwhile leaves its item
// to the caller, who stops and joins it); for each, visit(item) after the
// lock is let go. visit may free the item: the next is read first.
template <typename T, typename Visit>
void take_all(std::mutex &m, T *&list, bool T::*listed, Visit visit) {
  T *taken;
  {
    std::lock_guard<std::mutex> lock(m);
    taken = list;
    list = nullptr;
    for (T *item = taken; item != nullptr; item = item->next) item->*listed = false;
  }
  while (taken != nullptr) {
    T *item = taken;
    taken = item->next;
    visit(item);
  }
}

} // namespace zendrel

#endif
