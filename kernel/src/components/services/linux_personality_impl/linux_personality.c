/* Who performs an intercepted operation: a snapshot of the calling task's subjective
 * credentials, the ones its permission checks use (an override such as a file server's shows
 * here, not the task's own). */
#include <linux/atomic.h>
#include <linux/cred.h>
#include <linux/kernel.h>

#include "ifaces/platform.h"
#include "components/services/linux_personality_impl/linux_personality.h"

/* Plain numbers copied at creation: later credential changes in the task do not show here, and no
   reference to the credentials is kept. */
typedef struct LinuxPersonality {
    IPersonality i_IPersonality;
    void (*delete)(struct LinuxPersonality *self);
    /* One for the creator; balance each `get` with a `delete`. */
    atomic_t mRefCnt;
    u32 mUID;
    u32 mEUID;
    /* The id Linux uses for file access checks; it normally follows the effective id but can be
       set apart from it. */
    u32 mFSUID;
    u32 mGID;
    u32 mEGID;
} LinuxPersonality;

static LinuxPersonality *personality(void *self) { return self; }

static void personalityGet(void *self) { atomic_inc(&personality(self)->mRefCnt); }
static u32 personalityUid(void *self) { return personality(self)->mUID; }
static u32 personalityEuid(void *self) { return personality(self)->mEUID; }
static u32 personalityFsuid(void *self) { return personality(self)->mFSUID; }
static u32 personalityGid(void *self) { return personality(self)->mGID; }
static u32 personalityEgid(void *self) { return personality(self)->mEGID; }

/* Frees the object when the last reference goes; there is nothing else to release. */
static void deleteLinuxPersonality(LinuxPersonality *self)
{
    if (atomic_dec_and_test(&self->mRefCnt))
        tirn_free(self);
}

static void personalityDelete(void *self) { deleteLinuxPersonality(self); }

/* The ids are left at zero, which is also root's id, so the constructor must fill in all five
   before handing the object out. */
static const LinuxPersonality template_LinuxPersonality = {
    .i_IPersonality =
        {
            .get = personalityGet,
            .uid = personalityUid,
            .euid = personalityEuid,
            .fsuid = personalityFsuid,
            .gid = personalityGid,
            .egid = personalityEgid,
            .object = NULL,
            .delete = personalityDelete,
        },
    .delete = deleteLinuxPersonality,
    .mRefCnt = ATOMIC_INIT(1),
};

IPersonality *newLinuxPersonality(void)
{
    LinuxPersonality *this = tirn_alloc(sizeof(*this));
    const struct cred *cred;

    if (!this)
        return NULL;
    *this = template_LinuxPersonality;
    this->i_IPersonality.object = this;
    /* Needs no lock or reference, because the values are read at once by the task they belong to. */
    cred = current_cred();
    /* These are kernel-wide ids, not those seen inside a user namespace: a container's root mapped
       to 100000 is recorded as 100000, not 0. */
    this->mUID = __kuid_val(cred->uid);
    this->mEUID = __kuid_val(cred->euid);
    this->mFSUID = __kuid_val(cred->fsuid);
    this->mGID = __kgid_val(cred->gid);
    this->mEGID = __kgid_val(cred->egid);
    return &this->i_IPersonality;
}
