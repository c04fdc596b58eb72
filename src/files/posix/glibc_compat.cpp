// Keeps the addon loadable on glibc 2.28 (Ubuntu 20.04, RHEL 8, Amazon
// Linux 2) when it is built against a newer glibc. Newer glibc gave some
// functions a new symbol version, and a binary linked against it asks for
// that version: stat and fstat became GLIBC_2.33 symbols, the thread
// functions GLIBC_2.34 ones (from libstdc++.a in a portable build), and the
// libstdc++ headers read __libc_single_threaded (GLIBC_2.32). This file
// defines those names for the binary it is linked into, hidden, so that
// every reference in it binds here and none reaches the C library under the
// new version:
// - the stat family as the system calls glibc itself makes on 64-bit Linux
//   (whose kernel struct stat is glibc's);
// - the thread functions as calls to the versions glibc has always had;
// - __libc_single_threaded as a constant "no", which only makes libstdc++
//   use atomic reference counts throughout.
// The code paths are the same in every build, so the tests exercise them;
// only sanitizer builds go without, since a sanitizer must see these calls
// itself (it tracks threads through pthread_create, for one).
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BINDELTA_SANITIZED
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define BINDELTA_SANITIZED
#endif
#endif

#if defined(__linux__) && defined(__GLIBC__) && (defined(__x86_64__) || defined(__aarch64__)) && \
    !defined(BINDELTA_SANITIZED)

#define BINDELTA_HIDDEN __attribute__((visibility("hidden")))

#if __GLIBC_PREREQ(2, 32)
extern "C" {
BINDELTA_HIDDEN char __libc_single_threaded = 0;
}
#endif

#if __GLIBC_PREREQ(2, 33)
extern "C" {
BINDELTA_HIDDEN int fstatat(int directory, const char* path, struct stat* info, int flags) noexcept {
  return static_cast<int>(syscall(SYS_newfstatat, directory, path, info, flags));
}

BINDELTA_HIDDEN int stat(const char* path, struct stat* info) noexcept { return fstatat(AT_FDCWD, path, info, 0); }

BINDELTA_HIDDEN int lstat(const char* path, struct stat* info) noexcept {
  return fstatat(AT_FDCWD, path, info, AT_SYMLINK_NOFOLLOW);
}

BINDELTA_HIDDEN int fstat(int descriptor, struct stat* info) noexcept {
  return static_cast<int>(syscall(SYS_fstat, descriptor, info));
}
}
#endif

#if __GLIBC_PREREQ(2, 34)
#if defined(__x86_64__)
#define BINDELTA_GLIBC_BASE "GLIBC_2.2.5"
#else
#define BINDELTA_GLIBC_BASE "GLIBC_2.17"
#endif

// Each base_* name is bound to the original version of the function.
#define BINDELTA_BASE_VERSION(name) __asm__(".symver base_" #name ", " #name "@" BINDELTA_GLIBC_BASE)

extern "C" {
int base_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
int base_pthread_join(pthread_t, void**);
int base_pthread_detach(pthread_t);
int base_pthread_once(pthread_once_t*, void (*)());
int base___pthread_key_create(pthread_key_t*, void (*)(void*));
int base_pthread_key_create(pthread_key_t*, void (*)(void*));
BINDELTA_BASE_VERSION(pthread_create);
BINDELTA_BASE_VERSION(pthread_join);
BINDELTA_BASE_VERSION(pthread_detach);
BINDELTA_BASE_VERSION(pthread_once);
BINDELTA_BASE_VERSION(__pthread_key_create);
BINDELTA_BASE_VERSION(pthread_key_create);

BINDELTA_HIDDEN int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                                   void* argument) noexcept {
  return base_pthread_create(thread, attributes, start, argument);
}

BINDELTA_HIDDEN int pthread_join(pthread_t thread, void** result) { return base_pthread_join(thread, result); }

BINDELTA_HIDDEN int pthread_detach(pthread_t thread) noexcept { return base_pthread_detach(thread); }

BINDELTA_HIDDEN int pthread_once(pthread_once_t* once, void (*routine)()) { return base_pthread_once(once, routine); }

// libstdc++ looks for this internal name to tell whether threads are linked.
BINDELTA_HIDDEN int __pthread_key_create(pthread_key_t* key, void (*destructor)(void*)) noexcept {
  return base___pthread_key_create(key, destructor);
}

BINDELTA_HIDDEN int pthread_key_create(pthread_key_t* key, void (*destructor)(void*)) noexcept {
  return base_pthread_key_create(key, destructor);
}
}
#endif

#endif
