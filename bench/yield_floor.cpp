// Baseline: a process that only waits 25 ms on a monotonic condition variable, forever.
#include <pthread.h>
#include <ctime>
int main() {
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER; pthread_condattr_t a; pthread_condattr_init(&a);
    pthread_condattr_setclock(&a, CLOCK_MONOTONIC); pthread_cond_t c; pthread_cond_init(&c, &a);
    for (;;) { timespec t; clock_gettime(CLOCK_MONOTONIC, &t); t.tv_nsec += 25000000; if (t.tv_nsec >= 1000000000) { t.tv_nsec -= 1000000000; ++t.tv_sec; }
        pthread_mutex_lock(&m); pthread_cond_timedwait(&c, &m, &t); pthread_mutex_unlock(&m); }
}
