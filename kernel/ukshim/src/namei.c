/* File names copied in from user space. */
#include <linux/err.h>
#include <linux/fs.h>
#include <linux/slab.h>
#include <linux/uaccess.h>

/* Copies a user-space name into one block, the record followed by PATH_MAX bytes of text, so that
   the single kfree in putname releases both. Failures come back as ERR_PTR values, not null. */
struct filename *getname(const char __user *filename)
{
    struct filename *result = kmalloc(sizeof(*result) + PATH_MAX, GFP_KERNEL);
    char *text;
    long length;
    if (!result)
        return ERR_PTR(-ENOMEM);
    text = (char *)(result + 1);
    length = strncpy_from_user(text, filename, PATH_MAX);
    /* The length leaves out the terminator, so PATH_MAX means none was found within the buffer. */
    if (length < 0 || length == PATH_MAX || length == 0) {
        kfree(result);
        return ERR_PTR(length < 0 ? length : length == 0 ? -ENOENT : -ENAMETOOLONG);
    }
    result->name = text;
    result->uptr = filename;
    result->separate = false;
    return result;
}

void putname(struct filename *name) { kfree(name); }
