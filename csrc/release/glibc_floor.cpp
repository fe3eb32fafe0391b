// Linked into release builds only, beside the static C++ runtime.  The
// runtime archive was built against the build machine's C library and
// refers to a few of its newest symbol versions; a wheel that claims an
// older C library must not.  These hidden definitions take those references
// instead, inside each module, each doing the same job through an interface
// that the older C library has.  No header of the C library is included, so
// that its declarations (and their redirections) do not get in the way.

#include <cstddef>

#define VX_FLOOR extern "C" __attribute__((visibility("hidden")))

// The C++ runtime reads this to skip atomic reference counting while a
// process has one thread; zero says "maybe several", which is always true
// enough: atomics are merely slower.
extern "C" {
__attribute__((visibility("hidden"))) char __libc_single_threaded = 0;
}

// pthread_once moved into libc proper under a new version; the old version
// is the same function.
extern "C" int vx_pthread_once_old(int*, void (*)(void));
__asm__(".symver vx_pthread_once_old,pthread_once@GLIBC_2.2.5");
VX_FLOOR int pthread_once(int* once, void (*init)(void)) { return vx_pthread_once_old(once, init); }

// The C23 strtoul also takes a 0b prefix; the runtime only parses decimal
// device tokens with it, where both agree.
extern "C" unsigned long vx_strtoul_old(const char*, char**, int);
__asm__(".symver vx_strtoul_old,strtoul@GLIBC_2.2.5");
VX_FLOOR unsigned long __isoc23_strtoul(const char* s, char** end, int base) { return vx_strtoul_old(s, end, base); }

// std::random_device's default source: the same kernel randomness through
// getrandom, retried until the whole word is filled.
extern "C" long vx_getrandom(void*, std::size_t, unsigned int);
__asm__(".symver vx_getrandom,getrandom@GLIBC_2.25");
extern "C" int* __errno_location(void);
VX_FLOOR unsigned int arc4random(void) {
    unsigned int value = 0;
    std::size_t got = 0;
    while (got < sizeof value) {
        long n = vx_getrandom(reinterpret_cast<char*>(&value) + got, sizeof value - got, 0);
        if (n > 0) got += static_cast<std::size_t>(n);
        else if (n < 0 && *__errno_location() != 4 /* EINTR */) __builtin_trap();
    }
    return value;
}
