/* One timed wait that nobody ends: `waiter NAME [past]` waits 1 s of its own
 * time (one case 10 us) in the way NAME says (or, with `past`, until a
 * deadline 1 s ago), then
 * prints the time its own clock saw pass and exits 0 if the wait timed out
 * as it must. Run under the kit's acceleration, it shows which waits follow
 * the faked clocks. `waiter --list` gives each NAME, whether it takes a
 * deadline, and the seconds it waits. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static int past; /* the deadline is 1 s behind the clock, not ahead */

static struct timespec deadline(clockid_t clock)
{
    struct timespec t;
    clock_gettime(clock, &t);
    t.tv_sec += past ? -1 : 1;
    return t;
}

/* The result of a wait that returns an error number. */
static int timed_out(int err)
{
    if (err != ETIMEDOUT) {
        fprintf(stderr, "waiter: expected ETIMEDOUT, got %s\n", strerror(err));
        return 1;
    }
    return 0;
}

/* The result of a wait that returns -1 and sets errno. */
static int failed_with(int rc, int expected)
{
    if (rc != -1 || errno != expected) {
        fprintf(stderr, "waiter: expected %s, got %d (%s)\n", strerror(expected), rc, strerror(errno));
        return 1;
    }
    return 0;
}

static int sem_timed(void)
{
    sem_t s;
    sem_init(&s, 0, 0);
    struct timespec t = deadline(CLOCK_REALTIME);
    return failed_with(sem_timedwait(&s, &t), ETIMEDOUT);
}

static int sem_clock(clockid_t clock)
{
    sem_t s;
    sem_init(&s, 0, 0);
    struct timespec t = deadline(clock);
    return failed_with(sem_clockwait(&s, clock, &t), ETIMEDOUT);
}
static int sem_clock_mono(void) { return sem_clock(CLOCK_MONOTONIC); }
static int sem_clock_real(void) { return sem_clock(CLOCK_REALTIME); }

static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;

static int cond_clock(clockid_t clock)
{
    pthread_cond_t c = PTHREAD_COND_INITIALIZER;
    pthread_mutex_lock(&mutex);
    struct timespec t = deadline(clock);
    int rc = pthread_cond_clockwait(&c, &mutex, clock, &t);
    pthread_mutex_unlock(&mutex);
    return timed_out(rc);
}
static int cond_clock_mono(void) { return cond_clock(CLOCK_MONOTONIC); }
static int cond_clock_real(void) { return cond_clock(CLOCK_REALTIME); }

static int cond_timed(clockid_t clock)
{
    pthread_condattr_t a;
    pthread_cond_t c;
    pthread_condattr_init(&a);
    pthread_condattr_setclock(&a, clock);
    pthread_cond_init(&c, &a);
    pthread_mutex_lock(&mutex);
    struct timespec t = deadline(clock);
    int rc = pthread_cond_timedwait(&c, &mutex, &t);
    pthread_mutex_unlock(&mutex);
    return timed_out(rc);
}
static int cond_timed_mono(void) { return cond_timed(CLOCK_MONOTONIC); }
static int cond_timed_real(void) { return cond_timed(CLOCK_REALTIME); }

/* A thread that holds the mutex, or never ends. */
static void *forever(void *arg)
{
    if (arg)
        pthread_mutex_lock(&mutex);
    for (;;)
        pause();
    return NULL;
}

static pthread_t start(int hold)
{
    pthread_t t;
    pthread_create(&t, NULL, forever, hold ? &mutex : NULL);
    if (hold) /* until it holds the mutex */
        while (pthread_mutex_trylock(&mutex) == 0)
            pthread_mutex_unlock(&mutex);
    return t;
}

static int mutex_timed(void)
{
    start(1);
    struct timespec t = deadline(CLOCK_REALTIME);
    return timed_out(pthread_mutex_timedlock(&mutex, &t));
}

static int mutex_clock_mono(void)
{
    start(1);
    struct timespec t = deadline(CLOCK_MONOTONIC);
    return timed_out(pthread_mutex_clocklock(&mutex, CLOCK_MONOTONIC, &t));
}

static int join_timed(void)
{
    pthread_t th = start(0);
    struct timespec t = deadline(CLOCK_REALTIME);
    return timed_out(pthread_timedjoin_np(th, NULL, &t));
}

static int join_clock_mono(void)
{
    pthread_t th = start(0);
    struct timespec t = deadline(CLOCK_MONOTONIC);
    return timed_out(pthread_clockjoin_np(th, NULL, CLOCK_MONOTONIC, &t));
}

static int sig_timed(void)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigprocmask(SIG_BLOCK, &set, NULL);
    struct timespec t = {1, 0};
    return failed_with(sigtimedwait(&set, NULL, &t), EAGAIN);
}

/* A socket option's timeout of usec microseconds, read back within the
 * kernel's rounding up to its ticks (a tick of at most 10 ms, at x20). */
static int socket_timeout(int fd, int option, long usec)
{
    struct timeval tv = {usec / 1000000, usec % 1000000}, back;
    socklen_t n = sizeof back;
    setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
    getsockopt(fd, SOL_SOCKET, option, &back, &n);
    long got = back.tv_sec * 1000000L + back.tv_usec;
    if (got < usec * 9 / 10 || got > usec * 11 / 10 + 200000) {
        fprintf(stderr, "waiter: the timeout set was %ld us, read back %ld us\n", usec, got);
        return 1;
    }
    return 0;
}

static int recv_timeout(long usec)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    char b[16];
    if (socket_timeout(fd, SO_RCVTIMEO, usec))
        return 1;
    return failed_with((int)recv(fd, b, sizeof b, 0), EAGAIN);
}
static int rcvtimeo(void) { return recv_timeout(1000000); }
/* 10 us scaled down must not become 0, which would mean no timeout at all. */
static int rcvtimeo_tiny(void) { return recv_timeout(10); }

static int sndtimeo(void)
{
    int fd[2];
    char b[4096] = {0};
    socketpair(AF_UNIX, SOCK_STREAM, 0, fd);
    fcntl(fd[0], F_SETFL, O_NONBLOCK);
    while (send(fd[0], b, sizeof b, 0) > 0)
        ; /* until the buffers are full */
    fcntl(fd[0], F_SETFL, 0);
    if (socket_timeout(fd[0], SO_SNDTIMEO, 1000000))
        return 1;
    return failed_with((int)send(fd[0], b, sizeof b, 0), EAGAIN);
}

static int nano(void)
{
    struct timespec t = {1, 0};
    return nanosleep(&t, NULL) != 0;
}

static int nano_abs_mono(void)
{
    struct timespec t = deadline(CLOCK_MONOTONIC);
    return clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, NULL) != 0;
}

static const struct {
    const char *name;
    int (*wait)(void);
    int absolute; /* takes a deadline (`past` applies) */
    double seconds;
} waits[] = {
    {"sem_timedwait", sem_timed, 1, 1},
    {"sem_clockwait_monotonic", sem_clock_mono, 1, 1},
    {"sem_clockwait_realtime", sem_clock_real, 1, 1},
    {"pthread_cond_clockwait_monotonic", cond_clock_mono, 1, 1},
    {"pthread_cond_clockwait_realtime", cond_clock_real, 1, 1},
    {"pthread_cond_timedwait_monotonic", cond_timed_mono, 1, 1},
    {"pthread_cond_timedwait_realtime", cond_timed_real, 1, 1},
    {"pthread_mutex_timedlock", mutex_timed, 1, 1},
    {"pthread_mutex_clocklock_monotonic", mutex_clock_mono, 1, 1},
    {"pthread_timedjoin_np", join_timed, 1, 1},
    {"pthread_clockjoin_np_monotonic", join_clock_mono, 1, 1},
    {"sigtimedwait", sig_timed, 0, 1},
    {"SO_RCVTIMEO", rcvtimeo, 0, 1},
    {"SO_RCVTIMEO_10us", rcvtimeo_tiny, 0, 0.00001},
    {"SO_SNDTIMEO", sndtimeo, 0, 1},
    {"nanosleep", nano, 0, 1},
    {"clock_nanosleep_abs_monotonic", nano_abs_mono, 1, 1},
};

int main(int argc, char **argv)
{
    if (argc == 2 && strcmp(argv[1], "--list") == 0) {
        for (size_t i = 0; i < sizeof waits / sizeof waits[0]; i++)
            printf("%s %d %g\n", waits[i].name, waits[i].absolute, waits[i].seconds);
        return 0;
    }
    if (argc < 2 || argc > 3 || (argc == 3 && strcmp(argv[2], "past") != 0)) {
        fprintf(stderr, "usage: waiter NAME [past] | waiter --list\n");
        return 2;
    }
    past = argc == 3;
    for (size_t i = 0; i < sizeof waits / sizeof waits[0]; i++) {
        if (strcmp(argv[1], waits[i].name) != 0)
            continue;
        if (past && !waits[i].absolute) {
            fprintf(stderr, "waiter: %s takes a duration, not a deadline\n", argv[1]);
            return 2;
        }
        struct timespec a, b;
        clock_gettime(CLOCK_MONOTONIC, &a);
        int rc = waits[i].wait();
        clock_gettime(CLOCK_MONOTONIC, &b);
        printf("%.3f\n", (double)(b.tv_sec - a.tv_sec) + (b.tv_nsec - a.tv_nsec) / 1e9);
        fflush(stdout);
        _exit(rc); /* the threads that never end end here */
    }
    fprintf(stderr, "waiter: no wait named %s\n", argv[1]);
    return 2;
}
