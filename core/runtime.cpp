// What the modules would otherwise take from a newer libstdc++ than they need.
//
// std::allocator<T>::allocate, inline in the headers of libstdc++ 11 and
// later, calls std::__throw_bad_array_new_length when asked for more than
// a size_t can count; only libstdc++ 11 (GLIBCXX_3.4.29) exports it. Defined
// here as libstdc++ defines it, a module that needs it takes this copy, and
// asks no more of libstdc++ than GCC 5's (CXXABI_1.3.9): with glibc 2.14,
// what the modules need, auditwheel tags the wheel manylinux_2_24.
// Like the rest of core/, the copy is hidden in each module that takes it.
#include <new>

#if defined(__GLIBCXX__) && defined(_GLIBCXX_RELEASE) && _GLIBCXX_RELEASE >= 11
namespace std {
void __throw_bad_array_new_length() { throw bad_array_new_length(); }
}  // namespace std
#endif
