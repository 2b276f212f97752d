/* The conformance kit's waits library: preloaded into the program under test
 * before libfaketime, it scales the timed waits libfaketime 0.9.10 leaves
 * alone or gets wrong, by the factor of FAKETIME's "xN".
 *
 *   deadlines (on the program's faked clock)  sem_timedwait, sem_clockwait,
 *       pthread_cond_clockwait, pthread_mutex_timedlock, pthread_mutex_clocklock,
 *       pthread_timedjoin_np, pthread_clockjoin_np
 *   durations                                  sigtimedwait, SO_RCVTIMEO and
 *       SO_SNDTIMEO (divided when set, multiplied back when read)
 *
 * A deadline is moved to the real clock by the time left: the program's
 * clock is read through libfaketime (clock_gettime), the real one from the
 * kernel, and the time left is divided by the factor; this holds for any
 * clock libfaketime fakes, wherever its fake time starts. Without a factor
 * (no FAKETIME, or x1) every call goes through unchanged.
 *
 * LD_PRELOAD must name this library before libfaketime: libfaketime defines
 * sem_timedwait too (its deadline comes out wrong: the wait ends 20 times
 * late, or never), and the program gets the first definition in the lookup
 * order. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))

static double factor = 1.0;

static int (*next_sem_timedwait)(sem_t *, const struct timespec *);
static int (*next_sem_clockwait)(sem_t *, clockid_t, const struct timespec *);
static int (*next_cond_clockwait)(pthread_cond_t *, pthread_mutex_t *, clockid_t, const struct timespec *);
static int (*next_mutex_timedlock)(pthread_mutex_t *, const struct timespec *);
static int (*next_mutex_clocklock)(pthread_mutex_t *, clockid_t, const struct timespec *);
static int (*next_timedjoin)(pthread_t, void **, const struct timespec *);
static int (*next_clockjoin)(pthread_t, void **, clockid_t, const struct timespec *);
static int (*next_sigtimedwait)(const sigset_t *, siginfo_t *, const struct timespec *);
static int (*next_setsockopt)(int, int, int, const void *, socklen_t);
static int (*next_getsockopt)(int, int, int, void *, socklen_t *);

static pthread_once_t once = PTHREAD_ONCE_INIT;

static void init(void)
{
    const char *setting = getenv("FAKETIME");
    const char *x = setting ? strchr(setting, 'x') : NULL;
    if (x) {
        double f = strtod(x + 1, NULL);
        if (f > 0)
            factor = f;
    }
    /* The next definition in the lookup order (a sanitizer's interceptor,
     * or libc's), except for sem_timedwait, where the next one is
     * libfaketime's: libc's is asked for by its version, which
     * libfaketime's unversioned definition does not carry. */
    *(void **)&next_sem_timedwait = dlvsym(RTLD_NEXT, "sem_timedwait", "GLIBC_2.34");
    if (!next_sem_timedwait) /* glibc before 2.34 */
        *(void **)&next_sem_timedwait = dlvsym(RTLD_NEXT, "sem_timedwait", "GLIBC_2.2.5");
    *(void **)&next_sem_clockwait = dlsym(RTLD_NEXT, "sem_clockwait");
    *(void **)&next_cond_clockwait = dlsym(RTLD_NEXT, "pthread_cond_clockwait");
    *(void **)&next_mutex_timedlock = dlsym(RTLD_NEXT, "pthread_mutex_timedlock");
    *(void **)&next_mutex_clocklock = dlsym(RTLD_NEXT, "pthread_mutex_clocklock");
    *(void **)&next_timedjoin = dlsym(RTLD_NEXT, "pthread_timedjoin_np");
    *(void **)&next_clockjoin = dlsym(RTLD_NEXT, "pthread_clockjoin_np");
    *(void **)&next_sigtimedwait = dlsym(RTLD_NEXT, "sigtimedwait");
    *(void **)&next_setsockopt = dlsym(RTLD_NEXT, "setsockopt");
    *(void **)&next_getsockopt = dlsym(RTLD_NEXT, "getsockopt");
}

/* Whether the call is scaled; the library set up either way. */
static int scaled(void)
{
    pthread_once(&once, init);
    return factor != 1.0;
}

static int valid(const struct timespec *t)
{
    return t && t->tv_nsec >= 0 && t->tv_nsec < 1000000000L;
}

static struct timespec from_seconds(double s)
{
    if (s > 1e12) /* far beyond any wait: no overflow of time_t */
        s = 1e12;
    struct timespec t = {(time_t)s, (long)((s - (double)(time_t)s) * 1e9)};
    if (t.tv_nsec >= 1000000000L) { /* rounded up to a whole second */
        t.tv_sec++;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

/* The real-clock deadline for a deadline on the program's clock. One left
 * invalid or absent goes to libc as it is, for libc's own answer. */
static const struct timespec *real_deadline(clockid_t clock, const struct timespec *fake, struct timespec *out)
{
    struct timespec now, real;
    if (!valid(fake) || clock_gettime(clock, &now) != 0 || syscall(SYS_clock_gettime, clock, &real) != 0)
        return fake;
    double left = (double)(fake->tv_sec - now.tv_sec) + (fake->tv_nsec - now.tv_nsec) / 1e9;
    /* A deadline passed stays passed: the real clock's now, gone by the
     * time libc looks at it. */
    struct timespec add = from_seconds(left > 0 ? left / factor : 0);
    out->tv_sec = real.tv_sec + add.tv_sec;
    out->tv_nsec = real.tv_nsec + add.tv_nsec;
    if (out->tv_nsec >= 1000000000L) {
        out->tv_sec++;
        out->tv_nsec -= 1000000000L;
    }
    return out;
}

/* The deadline a wait is given: on the real clock when the calls are
 * scaled (which also sets the library up, so that the next definitions
 * are known before the caller calls one), as it came otherwise. */
static const struct timespec *deadline(clockid_t clock, const struct timespec *fake, struct timespec *out)
{
    return scaled() ? real_deadline(clock, fake, out) : fake;
}

/* A duration scaled by s (the factor, or its inverse); one that was not 0
 * stays at least least_ns: 0 would mean no timeout at all for a socket. */
static struct timespec scale(const struct timespec *d, double s, long least_ns)
{
    struct timespec t = from_seconds(((double)d->tv_sec + d->tv_nsec / 1e9) * s);
    if (t.tv_sec == 0 && t.tv_nsec < least_ns && (d->tv_sec || d->tv_nsec))
        t.tv_nsec = least_ns;
    return t;
}

EXPORT int sem_timedwait(sem_t *sem, const struct timespec *abstime)
{
    struct timespec t;
    const struct timespec *d = deadline(CLOCK_REALTIME, abstime, &t);
    return next_sem_timedwait(sem, d);
}

EXPORT int sem_clockwait(sem_t *sem, clockid_t clock, const struct timespec *abstime)
{
    struct timespec t;
    const struct timespec *d = deadline(clock, abstime, &t);
    return next_sem_clockwait(sem, clock, d);
}

EXPORT int pthread_cond_clockwait(pthread_cond_t *cond, pthread_mutex_t *mutex, clockid_t clock,
                                  const struct timespec *abstime)
{
    struct timespec t;
    const struct timespec *d = deadline(clock, abstime, &t);
    return next_cond_clockwait(cond, mutex, clock, d);
}

EXPORT int pthread_mutex_timedlock(pthread_mutex_t *mutex, const struct timespec *abstime)
{
    struct timespec t;
    const struct timespec *d = deadline(CLOCK_REALTIME, abstime, &t);
    return next_mutex_timedlock(mutex, d);
}

EXPORT int pthread_mutex_clocklock(pthread_mutex_t *mutex, clockid_t clock, const struct timespec *abstime)
{
    struct timespec t;
    const struct timespec *d = deadline(clock, abstime, &t);
    return next_mutex_clocklock(mutex, clock, d);
}

EXPORT int pthread_timedjoin_np(pthread_t thread, void **result, const struct timespec *abstime)
{
    struct timespec t;
    const struct timespec *d = deadline(CLOCK_REALTIME, abstime, &t);
    return next_timedjoin(thread, result, d);
}

EXPORT int pthread_clockjoin_np(pthread_t thread, void **result, clockid_t clock, const struct timespec *abstime)
{
    struct timespec t;
    const struct timespec *d = deadline(clock, abstime, &t);
    return next_clockjoin(thread, result, clock, d);
}

EXPORT int sigtimedwait(const sigset_t *set, siginfo_t *info, const struct timespec *timeout)
{
    if (!scaled() || !valid(timeout))
        return next_sigtimedwait(set, info, timeout);
    struct timespec t = scale(timeout, 1 / factor, 1);
    return next_sigtimedwait(set, info, &t);
}

static int timeout_option(int level, int name)
{
    return level == SOL_SOCKET && (name == SO_RCVTIMEO || name == SO_SNDTIMEO);
}

static int valid_timeval(const struct timeval *v)
{
    return v->tv_sec >= 0 && v->tv_usec >= 0 && v->tv_usec < 1000000;
}

EXPORT int setsockopt(int fd, int level, int name, const void *value, socklen_t size)
{
    struct timeval v;
    if (!scaled() || !timeout_option(level, name) || !value || size < sizeof v)
        return next_setsockopt(fd, level, name, value, size);
    memcpy(&v, value, sizeof v);
    if (!valid_timeval(&v)) /* the kernel's own refusal */
        return next_setsockopt(fd, level, name, value, size);
    struct timespec d = {v.tv_sec, v.tv_usec * 1000L};
    d = scale(&d, 1 / factor, 1000);
    v.tv_sec = d.tv_sec;
    v.tv_usec = d.tv_nsec / 1000;
    return next_setsockopt(fd, level, name, &v, sizeof v);
}

/* The timeout read back in the program's time, as it set it (give or take
 * the kernel's rounding to its ticks). */
EXPORT int getsockopt(int fd, int level, int name, void *value, socklen_t *size)
{
    struct timeval v;
    int on = scaled();
    int rc = next_getsockopt(fd, level, name, value, size);
    if (rc != 0 || !on || !timeout_option(level, name) || !value || !size || *size < sizeof v)
        return rc;
    memcpy(&v, value, sizeof v);
    struct timespec d = {v.tv_sec, v.tv_usec * 1000L};
    d = scale(&d, factor, 1000);
    v.tv_sec = d.tv_sec;
    v.tv_usec = d.tv_nsec / 1000;
    memcpy(value, &v, sizeof v);
    return 0;
}
