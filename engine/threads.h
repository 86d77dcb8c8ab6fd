// Threads, locks and the worker pool: a thin layer over POSIX threads that
// every module embeds for its locks and background work.
#pragma once

#include <pthread.h>

#include <cstdint>

struct thread_t;
typedef pthread_mutex_t thread_mutex_t;
typedef pthread_cond_t thread_cond_t;
typedef int32_t thread_once_t; // 0 not run, 1 running, 2 done
struct thread_pool_t;

typedef void *(*thread_fn_t)(void *arg);
typedef void (*thread_job_fn_t)(void *arg);

// NULL when fn is NULL (no log) or the thread cannot start (one error line).
thread_t *thread_create(thread_fn_t fn, void *arg);
// Waits, stores the return value and frees the handle.
bool thread_join(thread_t *thread, void **out_result);
void thread_detach(thread_t *thread);
void thread_sleep_ms(uint32_t ms);
void thread_sleep_us(uint64_t us);
uint64_t thread_current_id(void);
uint32_t thread_hardware_concurrency(void);
// Runs fn once for the flag; every caller returns only after fn finished.
void thread_once(thread_once_t *flag, void (*fn)(void));
// One wait of a spin lock held for a few instructions (spins starts at 0): a
// pause for the first tries, then a yield, so a holder preempted on a busy
// machine gets a core back instead of its waiters spending their time slices.
void thread_spin_wait(uint32_t *spins);

bool thread_mutex_init(thread_mutex_t *mutex);
void thread_mutex_destroy(thread_mutex_t *mutex);
void thread_mutex_lock(thread_mutex_t *mutex);
void thread_mutex_unlock(thread_mutex_t *mutex);
bool thread_mutex_try_lock(thread_mutex_t *mutex);
bool thread_cond_init(thread_cond_t *cond);
void thread_cond_destroy(thread_cond_t *cond);
void thread_cond_wait(thread_cond_t *cond, thread_mutex_t *mutex);
// Waits at most ms milliseconds; false on timeout.
bool thread_cond_timed_wait(thread_cond_t *cond, thread_mutex_t *mutex, uint32_t ms);
void thread_cond_signal(thread_cond_t *cond);
void thread_cond_broadcast(thread_cond_t *cond);

// A FIFO pool; 0 workers means one per logical processor. NULL on failure.
thread_pool_t *thread_pool_create(uint32_t workers);
thread_pool_t *thread_pool_create_background(uint32_t workers);
bool thread_pool_submit(thread_pool_t *pool, thread_job_fn_t fn, void *arg);
// The next free worker takes this job before every queued one.
bool thread_pool_submit_front(thread_pool_t *pool, thread_job_fn_t fn, void *arg);
// Returns when nothing is queued or running. Never call from one of the pool's workers.
void thread_pool_wait(thread_pool_t *pool);
uint64_t thread_pool_pending_get(thread_pool_t *pool);
uint32_t thread_pool_thread_count(thread_pool_t *pool);
// Runs every queued job, joins the workers and frees the pool.
void thread_pool_destroy(thread_pool_t *pool);
