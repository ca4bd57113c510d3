/* Open files on any dentry with file operations, driven as the read and write system calls
 * would drive them. */
#include <linux/fcntl.h>
#include <stdlib.h>

#include <linux/fs.h>

#include <ukshim/ukshim.h>

/* Open files are the system call layer's memory, not a module's, so they bypass the counted
 * allocator. */
struct file *ukshim_file_open(struct dentry *dentry, unsigned int flags, int *error)
{
    struct file *file = calloc(1, sizeof(*file));
    int result = 0;
    if (!file) {
        *error = -ENOMEM;
        return NULL;
    }
    file->f_path.dentry = dentry;
    file->f_inode = dentry->d_inode;
    file->f_op = dentry->d_inode->i_fop;
    file->f_flags = flags;
    file->f_mode = ((flags & O_ACCMODE) != O_WRONLY ? FMODE_READ : 0) |
                   ((flags & O_ACCMODE) != O_RDONLY ? FMODE_WRITE : 0);
    if (file->f_op && file->f_op->open)
        result = file->f_op->open(file->f_inode, file);
    if (result) {
        free(file);
        *error = result;
        return NULL;
    }
    *error = 0;
    return file;
}

long ukshim_file_read(struct file *file, void *buffer, size_t count)
{
    if (!file->f_op || !file->f_op->read)
        return -EINVAL;
    return file->f_op->read(file, buffer, count, &file->f_pos);
}

long ukshim_file_write(struct file *file, const void *buffer, size_t count)
{
    if (!file->f_op || !file->f_op->write)
        return -EINVAL;
    return file->f_op->write(file, buffer, count, &file->f_pos);
}

long long ukshim_file_position(struct file *file) { return file->f_pos; }
void ukshim_file_set_position(struct file *file, long long position) { file->f_pos = position; }

void ukshim_file_close(struct file *file)
{
    if (file->f_op && file->f_op->release)
        file->f_op->release(file->f_inode, file);
    free(file);
}
