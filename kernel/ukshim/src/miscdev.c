/* Misc devices: registered with a minor, listed as /proc/misc lists them, opened by minor. */
#include <errno.h>
#include <linux/fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <linux/fs.h>
#include <linux/jiffies.h>
#include <linux/miscdevice.h>
#include <linux/poll.h>

#include <ukshim/ukshim.h>
#include <ukshim/ukshim_devices.h>

/* The kernel hands out dynamic minors from 63 downwards. */
#define DYNAMIC_MINORS 64

/* Keeps registered devices on one list under misc_lock. Registration picks or checks a minor and
   links the caller's own record; listing, name lookup and opening then search that list. An opened
   file carries the driver's file operations, which the ioctl and poll helpers call. A refusal set
   beforehand makes the next registration or unregistration return that error once. */
static pthread_mutex_t misc_lock = PTHREAD_MUTEX_INITIALIZER;
static LIST_HEAD(misc_list);
/* Zero means no refusal. The atomic exchange that reads a refusal also clears it, so it affects a
   single call. */
static int refuse_register;
static int refuse_deregister;

void ukshim_misc_refuse_register(int error)
{
    __atomic_store_n(&refuse_register, error, __ATOMIC_SEQ_CST);
}
void ukshim_misc_refuse_deregister(int error)
{
    __atomic_store_n(&refuse_deregister, error, __ATOMIC_SEQ_CST);
}

/* The caller must hold misc_lock. */
static struct miscdevice *find_minor(int minor)
{
    struct miscdevice *c;
    list_for_each_entry(c, &misc_list, list) if (c->minor == minor) return c;
    return NULL;
}

/* A refusal is taken before the list is touched, so a refused registration changes nothing. The
   record is linked, not copied, and must stay valid until misc_deregister. */
int misc_register(struct miscdevice *misc)
{
    int error = __atomic_exchange_n(&refuse_register, 0, __ATOMIC_SEQ_CST);
    int minor;
    if (error)
        return error;
    pthread_mutex_lock(&misc_lock);
    if (misc->minor == MISC_DYNAMIC_MINOR) {
        /* Stops at the highest free minor: with 63 and 62 taken it ends at 61, and with all 64
           taken it runs down to -1. */
        for (minor = DYNAMIC_MINORS - 1; minor >= 0 && find_minor(minor); --minor)
            ;
        if (minor < 0) {
            pthread_mutex_unlock(&misc_lock);
            return -EBUSY;
        }
        /* The number stays in the record after misc_deregister, so registering it again asks for
           the same minor. */
        misc->minor = minor;
    } else if (find_minor(misc->minor)) {
        pthread_mutex_unlock(&misc_lock);
        return -EBUSY;
    }
    list_add(&misc->list, &misc_list);
    pthread_mutex_unlock(&misc_lock);
    return 0;
}

/* A refused unregistration still takes the device off the list, so that a module loaded again
 * can register the same record. */
int misc_deregister(struct miscdevice *misc)
{
    pthread_mutex_lock(&misc_lock);
    list_del(&misc->list);
    pthread_mutex_unlock(&misc_lock);
    return __atomic_exchange_n(&refuse_deregister, 0, __ATOMIC_SEQ_CST);
}

/* Returns the length of the whole list without its terminator, even if the buffer is too small. A
   size of 0 only measures, and a result below size means everything was written. */
size_t ukshim_misc_list(char *buffer, size_t size)
{
    struct miscdevice *c;
    size_t length = 0;
    pthread_mutex_lock(&misc_lock);
    list_for_each_entry(c, &misc_list, list)
    {
        char line[128];
        int n = snprintf(line, sizeof(line), "%3i %s\n", c->minor, c->name ? c->name : "");
        if (n > 0 && size > 0 && length + (size_t)n < size)
            memcpy(buffer + length, line, (size_t)n);
        length += n > 0 ? (size_t)n : 0;
    }
    pthread_mutex_unlock(&misc_lock);
    if (size > 0)
        buffer[length < size ? length : size - 1] = '\0';
    return length;
}

int ukshim_misc_minor(const char *name)
{
    struct miscdevice *c;
    int minor = -1;
    pthread_mutex_lock(&misc_lock);
    /* The last match is kept, and list_add puts new devices in front, so of equal names the one
       registered first wins. */
    list_for_each_entry(c, &misc_list, list) if (c->name && strcmp(c->name, name) == 0) minor =
        c->minor;
    pthread_mutex_unlock(&misc_lock);
    return minor;
}

struct file *ukshim_misc_open(int minor, unsigned int flags, int *error)
{
    struct miscdevice *misc;
    struct file *file;
    int result = 0;
    pthread_mutex_lock(&misc_lock);
    misc = find_minor(minor);
    pthread_mutex_unlock(&misc_lock);
    if (!misc) {
        *error = -ENODEV;
        return NULL;
    }
    file = calloc(1, sizeof(*file));
    if (!file) {
        *error = -ENOMEM;
        return NULL;
    }
    file->f_op = misc->fops;
    file->f_flags = flags;
    file->f_mode = ((flags & O_ACCMODE) != O_WRONLY ? FMODE_READ : 0) |
                   ((flags & O_ACCMODE) != O_RDONLY ? FMODE_WRITE : 0);
    /* As the kernel's misc open does, before the driver's own open. */
    file->private_data = misc;
    /* The driver's open gets a null inode and has to find its device through private_data. If it
       fails, the file is freed without a call to release. */
    if (file->f_op && file->f_op->open)
        result = file->f_op->open(NULL, file);
    if (result) {
        free(file);
        *error = result;
        return NULL;
    }
    *error = 0;
    return file;
}

long ukshim_file_ioctl(struct file *file, unsigned int command, unsigned long argument)
{
    if (!file->f_op || !file->f_op->unlocked_ioctl)
        return -ENOTTY;
    return file->f_op->unlocked_ioctl(file, command, argument);
}

unsigned int ukshim_file_poll(struct file *file, unsigned int events, int timeout_ms)
{
    /* Milliseconds are added to jiffies unscaled, which relies on one jiffy lasting one
       millisecond. A negative timeout becomes the longest wait. */
    unsigned long deadline =
        jiffies + (timeout_ms < 0 ? MAX_SCHEDULE_TIMEOUT : (unsigned long)timeout_ms);
    /* Errors and hang-ups are reported even when not asked for, as poll does. */
    unsigned int wanted = events | POLLERR | POLLHUP | POLLNVAL;
    for (;;) {
        poll_table table = {NULL};
        unsigned int mask = file->f_op && file->f_op->poll
                                ? file->f_op->poll(file, &table)
                                : (POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM);
        /* Events are tested before the time, so one that arrives right at the deadline still
           counts. A driver that put no queue in the table leaves nothing to wait on, so the call
           returns at once. */
        if ((mask & wanted) || timeout_ms == 0 || !time_before(jiffies, deadline) ||
            !table.ukshim_queue)
            return mask & wanted;
        /* A step may end without a wanted event, so the driver is asked again with a fresh table. */
        ukshim_wait_step(table.ukshim_queue, deadline);
    }
}

unsigned int ukshim_file_flags(struct file *file)
{
    return __atomic_load_n(&file->f_flags, __ATOMIC_SEQ_CST);
}
void ukshim_file_set_flags(struct file *file, unsigned int flags)
{
    __atomic_store_n(&file->f_flags, flags, __ATOMIC_SEQ_CST);
}
