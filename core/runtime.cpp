// What the modules would otherwise take from a newer libstdc++ than they need.
//
// std::allocator<T>::allocate, inline in the headers of libstdc++ 11 and
// later, calls std::__throw_bad_array_new_length when asked for more than
// a size_t can count; only libstdc++ 11 (GLIBCXX_3.4.29) exports it. Defined
// here as libstdc++ defines it, a module that needs it takes this copy, and
// runs with the libstdc++ of GCC 8 and later (the floor of manylinux_2_28).
// Like the rest of core/, the copy is hidden in each module that takes it.
#include <new>

#if defined(__GLIBCXX__) && defined(_GLIBCXX_RELEASE) && _GLIBCXX_RELEASE >= 11
namespace std {
void __throw_bad_array_new_length() { throw bad_array_new_length(); }
}  // namespace std
#endif
