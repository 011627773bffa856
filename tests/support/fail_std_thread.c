/* Preloaded into a process (LD_PRELOAD), makes every std::thread fail to
 * start, as it does when the process has reached its limit of threads or of
 * address space: pthread_create answers EAGAIN to the C++ runtime. The
 * threads other libraries start themselves (the decoder's) are left alone, so
 * a run gets as far as its own worker. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stddef.h>
#include <string.h>

typedef int (*create_fn)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

/* std::thread starts its threads from inside the C++ runtime library. */
static const char kCppRuntime[] = "libstdc++";

static int called_from_cpp_runtime(const void* return_address) {
  Dl_info caller;
  return dladdr(return_address, &caller) != 0 && caller.dli_fname != NULL &&
         strstr(caller.dli_fname, kCppRuntime) != NULL;
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                   void* arg) {
  if (called_from_cpp_runtime(__builtin_return_address(0))) return EAGAIN;
  create_fn real = (create_fn)dlsym(RTLD_NEXT, "pthread_create");
  return real(thread, attr, start, arg);
}
