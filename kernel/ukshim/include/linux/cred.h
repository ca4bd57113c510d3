#ifndef UKSHIM_LINUX_CRED_H
#define UKSHIM_LINUX_CRED_H

#include <linux/sched.h>
#include <linux/uidgid.h>

struct cred {
    kuid_t uid, euid, suid, fsuid;
    kgid_t gid, egid, sgid, fsgid;
};

#define current_cred() (current->cred)
#define current_fsuid() (current_cred()->fsuid)
#define current_uid() (current_cred()->uid)
#define current_euid() (current_cred()->euid)

#endif
