#ifndef UKSHIM_LINUX_ATOMIC_H
#define UKSHIM_LINUX_ATOMIC_H

#include <linux/types.h>

/* Sequentially consistent builtins: at least as strong as the kernel's guarantees, so code
 * correct here may still lack a barrier the kernel needs; the kernel's weaker cases stay
 * unexercised. */
typedef struct {
    int counter;
} atomic_t;

#define ATOMIC_INIT(i)                                                                             \
    {                                                                                              \
        (i)                                                                                        \
    }

static inline int atomic_read(const atomic_t *v)
{
    return __atomic_load_n(&v->counter, __ATOMIC_SEQ_CST);
}
static inline void atomic_set(atomic_t *v, int i)
{
    __atomic_store_n(&v->counter, i, __ATOMIC_SEQ_CST);
}
static inline void atomic_add(int i, atomic_t *v)
{
    __atomic_add_fetch(&v->counter, i, __ATOMIC_SEQ_CST);
}
static inline void atomic_sub(int i, atomic_t *v)
{
    __atomic_sub_fetch(&v->counter, i, __ATOMIC_SEQ_CST);
}
static inline void atomic_inc(atomic_t *v) { atomic_add(1, v); }
static inline void atomic_dec(atomic_t *v) { atomic_sub(1, v); }
static inline int atomic_add_return(int i, atomic_t *v)
{
    return __atomic_add_fetch(&v->counter, i, __ATOMIC_SEQ_CST);
}
static inline int atomic_sub_return(int i, atomic_t *v)
{
    return __atomic_sub_fetch(&v->counter, i, __ATOMIC_SEQ_CST);
}
static inline int atomic_inc_return(atomic_t *v) { return atomic_add_return(1, v); }
static inline int atomic_dec_return(atomic_t *v) { return atomic_sub_return(1, v); }
static inline int atomic_dec_and_test(atomic_t *v) { return atomic_sub_return(1, v) == 0; }
static inline int atomic_inc_and_test(atomic_t *v) { return atomic_add_return(1, v) == 0; }
static inline int atomic_xchg(atomic_t *v, int i)
{
    return __atomic_exchange_n(&v->counter, i, __ATOMIC_SEQ_CST);
}
static inline int atomic_cmpxchg(atomic_t *v, int old, int new_value)
{
    __atomic_compare_exchange_n(&v->counter, &old, new_value, 0, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    return old;
}

typedef struct {
    long counter;
} atomic_long_t;

#define ATOMIC_LONG_INIT(i)                                                                        \
    {                                                                                              \
        (i)                                                                                        \
    }

static inline long atomic_long_read(const atomic_long_t *v)
{
    return __atomic_load_n(&v->counter, __ATOMIC_SEQ_CST);
}
static inline void atomic_long_set(atomic_long_t *v, long i)
{
    __atomic_store_n(&v->counter, i, __ATOMIC_SEQ_CST);
}
static inline long atomic_long_cmpxchg(atomic_long_t *v, long old, long new_value)
{
    __atomic_compare_exchange_n(&v->counter, &old, new_value, 0, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    return old;
}

#define smp_mb() __atomic_thread_fence(__ATOMIC_SEQ_CST)
#define smp_rmb() __atomic_thread_fence(__ATOMIC_ACQUIRE)
#define smp_wmb() __atomic_thread_fence(__ATOMIC_RELEASE)
#define smp_mb__before_atomic_dec() smp_mb()
#define smp_mb__after_atomic_dec() smp_mb()
#define smp_mb__before_atomic_inc() smp_mb()
#define smp_mb__after_atomic_inc() smp_mb()

#endif
