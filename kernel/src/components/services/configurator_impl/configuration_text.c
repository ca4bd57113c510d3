/* Reading and writing an element's text, the same in the sysctl and the securityfs tree. */
#include <linux/err.h>
#include <linux/errno.h>
#include <linux/kernel.h>
#include <linux/stat.h>
#include <linux/string.h>
#include <linux/uaccess.h>

#include "ifaces/platform.h"
#include "components/services/configurator_impl/configurator_impl.h"

umode_t tirn_config_element_mode(const PODConfigurationElement *element)
{
    umode_t mode = S_IRUSR;
    if (element->writable)
        mode |= S_IWUSR;
    if (element->world_readable)
        mode |= S_IRGRP | S_IROTH;
    return mode;
}

const char *tirn_config_group_name(EConfigurationGroup group)
{
    switch (group) {
    case ECG_Interceptor:
        return "i";
    case ECG_InterceptProcessor:
        return "ip";
    case ECG_InterceptFilter:
        return "if";
    case ECG_FilterInterfaces:
        return "fi";
    default:
        return NULL;
    }
}

ssize_t tirn_config_read_text(const char *text, char __user *buffer, size_t count, loff_t *position)
{
    size_t text_length = strlen(text);
    size_t start;
    size_t n;
    size_t from_text;

    /* The file is the text and its newline. */
    if (*position < 0 || (u64)*position >= (u64)text_length + 1)
        return 0;
    start = (size_t)*position;
    n = min_t(size_t, count, text_length + 1 - start);
    from_text = start < text_length ? min_t(size_t, n, text_length - start) : 0;
    if (from_text && copy_to_user(buffer, text + start, from_text))
        return -EFAULT;
    if (n > from_text && put_user('\n', buffer + from_text))
        return -EFAULT;
    *position += n;
    return (ssize_t)n;
}

char *tirn_config_take_line(const char __user *buffer, size_t count, int size, size_t *taken)
{
    size_t limit = size > 0 ? (size_t)size : 0;
    size_t wanted = min_t(size_t, count, limit);
    size_t copied;
    size_t length;
    char *text = tirn_alloc(limit + 1);

    if (!text)
        return ERR_PTR(-ENOMEM);
    /* Only the bytes up to the first line's end have to be readable: a fault after it does not
     * spoil the write. */
    copied = wanted - copy_from_user(text, buffer, wanted);
    for (length = 0; length < copied; ++length)
        if (text[length] == '\n' || text[length] == '\0')
            break;
    if (length == copied && copied < wanted) {
        tirn_free(text);
        return ERR_PTR(-EFAULT);
    }
    *taken = length;
    /* A text as long as the element takes loses its last character to the NUL. */
    if (length == limit && length > 0)
        --length;
    text[length] = '\0';
    return text;
}
