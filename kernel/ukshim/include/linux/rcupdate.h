#ifndef UKSHIM_LINUX_RCUPDATE_H
#define UKSHIM_LINUX_RCUPDATE_H

/* Nothing is freed under a reader in the stand-in, so read-side sections need no marking. */
#define rcu_read_lock()                                                                            \
    do {                                                                                           \
    } while (0)
#define rcu_read_unlock()                                                                          \
    do {                                                                                           \
    } while (0)

struct callback_head {
    struct callback_head *next;
    void (*func)(struct callback_head *head);
};
#define rcu_head callback_head

#endif
